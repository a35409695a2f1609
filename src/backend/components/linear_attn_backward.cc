// Gated-delta mixer backward: recomputes the cheap per-token quantities
// (normalised q and k, gates, decayed state, delta) from the record and walks
// each value head's recurrence backwards with one carried state gradient.
#include <cmath>

#include "backend/components/check.h"
#include "backend/components/full_attn.h"

namespace quorvane::backend::components::detail {

std::vector<float> linear_backward(LinearAttnMixer& m, const LinearMixerFwd& r,
                                   std::span<const float> dy, size_t T) {
  if (m.num_k_heads == 0 || m.num_v_heads < m.num_k_heads || m.conv_kernel == 0) {
    unreachable("gated-delta mixer needs 1 <= num_k_heads <= num_v_heads and conv_kernel >= 1");
  }
  const size_t K = m.conv_kernel, dk = m.head_k_dim, dv = m.head_v_dim, nv = m.num_v_heads;
  const size_t G = m.group(), kd = m.key_dim(), vd = m.value_dim(), cd = m.conv_dim();
  require_range(r.qkv.size() == mul_size(T, cd) && r.conv_pre.size() == T * cd &&
                    r.conv_out.size() == T * cd && r.z.size() == mul_size(T, vd) &&
                    r.b.size() == mul_size(T, nv) && r.a.size() == T * nv &&
                    r.core_out.size() == T * vd && r.gated.size() == T * vd &&
                    r.states.size() == mul_size(T + 1, nv, mul_size(dk, dv)) &&
                    m.conv.value.size() == cd * K && m.a_log.value.size() == nv &&
                    m.dt_bias.value.size() == nv,
                "gated-delta record sizes");
  auto dgated = m.out.backward(r.gated, dy, T);
  // Gated norm.
  std::vector<float> dz(T * vd), d_o(T * vd), dr(dv);
  for (size_t t = 0; t < T; ++t) {
    for (size_t h = 0; h < nv; ++h) {
      std::span<const float> oh(r.core_out.data() + t * vd + h * dv, dv);
      auto rn = m.norm.forward(oh, 1);
      for (size_t j = 0; j < dv; ++j) {
        const size_t at = t * vd + h * dv + j;
        const float zz = r.z[at], s = sigmoid(zz);
        dr[j] = dgated[at] * zz * s;
        dz[at] = (s + zz * s * (1.0f - s)) * dgated[at] * rn[j];
      }
      auto dn = m.norm.backward(oh, dr, 1);
      std::copy(dn.begin(), dn.end(), d_o.begin() + t * vd + h * dv);
    }
  }
  std::vector<float> dY(T * cd, 0.0f), db(T * nv, 0.0f), da(T * nv, 0.0f);
  std::vector<float> dA_log(nv, 0.0f), ddt(nv, 0.0f);
  const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
  std::vector<float> dS(dk * dv), St(dk * dv), qr(dk), kr(dk), q(dk), k(dk), v(dv), kv(dv),
      delta(dv), dq(dk), dkk(dk), ddelta(dv), dkv(dv);
  for (size_t h = 0; h < nv; ++h) {
    const size_t kh = h / G;
    const float A = std::exp(m.a_log.value[h]);
    std::fill(dS.begin(), dS.end(), 0.0f);
    for (size_t t = T; t-- > 0;) {
      const float* row = r.conv_out.data() + t * cd;
      std::copy(row + kh * dk, row + (kh + 1) * dk, qr.begin());
      std::copy(row + kd + kh * dk, row + kd + (kh + 1) * dk, kr.begin());
      std::copy(row + 2 * kd + h * dv, row + 2 * kd + (h + 1) * dv, v.begin());
      float sq = 0.0f, sk = 0.0f;
      for (size_t i = 0; i < dk; ++i) {
        sq = sq + qr[i] * qr[i];
        sk = sk + kr[i] * kr[i];
      }
      const float nq = std::sqrt(sq + 1e-6f), nk = std::sqrt(sk + 1e-6f);
      for (size_t i = 0; i < dk; ++i) {
        q[i] = (qr[i] / nq) * scale;
        k[i] = kr[i] / nk;
      }
      const float beta = sigmoid(r.b[t * nv + h]);
      const float x = r.a[t * nv + h] + m.dt_bias.value[h];
      const float sp = softplus20(x);
      const float g = std::exp(-A * sp);
      const float* S0 = r.states.data() + (t * nv + h) * dk * dv;
      const float* S1 = r.states.data() + ((t + 1) * nv + h) * dk * dv;
      for (size_t i = 0; i < dk * dv; ++i) St[i] = g * S0[i];
      std::fill(kv.begin(), kv.end(), 0.0f);
      for (size_t i = 0; i < dk; ++i)
        for (size_t j = 0; j < dv; ++j) kv[j] = kv[j] + St[i * dv + j] * k[i];
      for (size_t j = 0; j < dv; ++j) delta[j] = beta * (v[j] - kv[j]);
      const float* doh = d_o.data() + t * vd + h * dv;
      // Output o = S1^T q.
      for (size_t i = 0; i < dk; ++i) {
        float s = 0.0f;
        for (size_t j = 0; j < dv; ++j) {
          dS[i * dv + j] = dS[i * dv + j] + q[i] * doh[j];
          s = s + doh[j] * S1[i * dv + j];
        }
        dq[i] = s;
      }
      // Rank-one update S1 = St + k delta^T.
      for (size_t i = 0; i < dk; ++i) {
        float s = 0.0f;
        for (size_t j = 0; j < dv; ++j) s = s + dS[i * dv + j] * delta[j];
        dkk[i] = s;
      }
      for (size_t j = 0; j < dv; ++j) {
        float s = 0.0f;
        for (size_t i = 0; i < dk; ++i) s = s + dS[i * dv + j] * k[i];
        ddelta[j] = s;
      }
      float dbeta = 0.0f;
      float* dvh = dY.data() + t * cd + 2 * kd + h * dv;
      for (size_t j = 0; j < dv; ++j) {
        dvh[j] = dvh[j] + beta * ddelta[j];
        dkv[j] = -beta * ddelta[j];
        dbeta = dbeta + ddelta[j] * (v[j] - kv[j]);
      }
      // Memory read kv = St^T k.
      for (size_t i = 0; i < dk; ++i) {
        float s = 0.0f;
        for (size_t j = 0; j < dv; ++j) {
          dS[i * dv + j] = dS[i * dv + j] + dkv[j] * k[i];
          s = s + dkv[j] * St[i * dv + j];
        }
        dkk[i] = dkk[i] + s;
      }
      // Decay St = g S0.
      float dg = 0.0f;
      for (size_t i = 0; i < dk * dv; ++i) dg = dg + dS[i] * S0[i];
      for (size_t i = 0; i < dk * dv; ++i) dS[i] = g * dS[i];
      const float gdg = -g * dg;
      dA_log[h] = dA_log[h] + A * sp * gdg;
      const float c = sigmoid(x) * A * gdg;
      da[t * nv + h] = da[t * nv + h] + c;
      ddt[h] = ddt[h] + c;
      db[t * nv + h] = db[t * nv + h] + beta * (1.0f - beta) * dbeta;
      // Normalisations.
      float dotq = 0.0f, dotk = 0.0f;
      for (size_t i = 0; i < dk; ++i) {
        dq[i] = dq[i] * scale;
        dotq = dotq + dq[i] * qr[i];
        dotk = dotk + dkk[i] * kr[i];
      }
      const float nq3 = nq * nq * nq, nk3 = nk * nk * nk;
      float* dqs = dY.data() + t * cd + kh * dk;
      float* dks = dY.data() + t * cd + kd + kh * dk;
      for (size_t i = 0; i < dk; ++i) {
        dqs[i] = dqs[i] + (dq[i] / nq - qr[i] * dotq / nq3);
        dks[i] = dks[i] + (dkk[i] / nk - kr[i] * dotk / nk3);
      }
    }
  }
  // Convolution and SiLU.
  if (!m.frozen && m.conv.grad.size() != cd * K) m.conv.grad.assign(cd * K, 0.0f);
  std::vector<float> dX(T * cd, 0.0f);
  for (size_t t = 0; t < T; ++t) {
    for (size_t c = 0; c < cd; ++c) {
      const float u = r.conv_pre[t * cd + c], s = sigmoid(u);
      const float dp = dY[t * cd + c] * (s + u * s * (1.0f - s));
      if (dp == 0.0f) continue;
      for (size_t j = 0; j < K; ++j) {
        const size_t back = K - 1 - j;
        if (t < back) continue;
        const size_t row = t - back;
        dX[row * cd + c] = dX[row * cd + c] + dp * m.conv.value[c * K + j];
        if (!m.frozen) {
          m.conv.grad[c * K + j] = m.conv.grad[c * K + j] + dp * r.qkv[row * cd + c];
        }
      }
    }
  }
  if (!m.frozen) {
    if (m.a_log.grad.size() != nv) {
      m.a_log.grad.assign(nv, 0.0f);
      m.dt_bias.grad.assign(nv, 0.0f);
    }
    for (size_t h = 0; h < nv; ++h) {
      m.a_log.grad[h] = m.a_log.grad[h] + dA_log[h];
      m.dt_bias.grad[h] = m.dt_bias.grad[h] + ddt[h];
    }
  }
  auto dx = m.in_qkv.backward(r.xn, dX, T);
  auto dxz = m.in_z.backward(r.xn, dz, T);
  auto dxb = m.in_b.backward(r.xn, db, T);
  auto dxa = m.in_a.backward(r.xn, da, T);
  for (size_t i = 0; i < dx.size(); ++i) dx[i] = dx[i] + dxz[i] + dxb[i] + dxa[i];
  return dx;
}

}  // namespace quorvane::backend::components::detail

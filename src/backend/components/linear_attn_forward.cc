// Gated-delta mixer forward: causal depthwise convolution with SiLU, then per
// value head the gated delta rule S <- g S; S += k (beta (v - S^T k))^T;
// o = S^T q, then the gated output norm and the output projection.
#include <cmath>

#include "backend/components/check.h"
#include "backend/components/full_attn.h"

namespace quorvane::backend::components::detail {

std::vector<float> linear_forward(const LinearAttnMixer& m, std::span<const float> xn, size_t T,
                                  LinearCache& cache, LinearMixerFwd* record) {
  if (m.num_k_heads == 0 || m.num_v_heads < m.num_k_heads || m.conv_kernel == 0) {
    unreachable("gated-delta mixer needs 1 <= num_k_heads <= num_v_heads and conv_kernel >= 1");
  }
  const size_t K = m.conv_kernel, dk = m.head_k_dim, dv = m.head_v_dim, nv = m.num_v_heads;
  const size_t G = m.group(), kd = m.key_dim(), vd = m.value_dim(), cd = m.conv_dim();
  require_range(m.conv.value.size() == mul_size(cd, K) && m.a_log.value.size() == nv &&
                    m.dt_bias.value.size() == nv,
                "gated-delta raw parameter sizes");
  auto qkv = m.in_qkv.forward(xn, T);
  require_range(qkv.size() == mul_size(T, cd), "in_qkv output width");
  if (cache.conv_state.size() != mul_size(K - 1, cd)) cache.conv_state.assign((K - 1) * cd, 0.0f);
  std::vector<float> pre(T * cd), y(T * cd);
  for (size_t t = 0; t < T; ++t) {
    for (size_t c = 0; c < cd; ++c) {
      float s = 0.0f;
      for (size_t j = 0; j < K; ++j) {
        const float w = m.conv.value[c * K + j];
        const size_t back = K - 1 - j;  // rows before t
        const float in = t >= back ? qkv[(t - back) * cd + c] : cache.conv_state[(t + j) * cd + c];
        s = s + w * in;
      }
      pre[t * cd + c] = s;
      y[t * cd + c] = s * sigmoid(s);
    }
  }
  // New convolution state: the last K - 1 rows of [old state; qkv].
  if (K > 1) {
    std::vector<float> next((K - 1) * cd);
    for (size_t r = 0; r < K - 1; ++r) {
      const size_t src = T + r;  // row of the concatenation, of length K - 1 + T
      const float* from =
          src < K - 1 ? cache.conv_state.data() + src * cd : qkv.data() + (src - (K - 1)) * cd;
      std::copy(from, from + cd, next.begin() + r * cd);
    }
    cache.conv_state = std::move(next);
  }
  if (cache.recurrent.size() != mul_size(nv, dk, dv)) cache.recurrent.assign(nv * dk * dv, 0.0f);
  auto z = m.in_z.forward(xn, T);
  auto b = m.in_b.forward(xn, T);
  auto a = m.in_a.forward(xn, T);
  require_range(z.size() == T * vd && b.size() == T * nv && a.size() == T * nv,
                "gated-delta projection widths");
  std::vector<float> o(T * vd, 0.0f);
  if (record) record->states.assign(mul_size(T + 1, nv, dk * dv), 0.0f);
  const float qscale = 1.0f / std::sqrt(static_cast<float>(dk));
  std::vector<float> q(dk), k(dk), v(dv), kv(dv);
  for (size_t h = 0; h < nv; ++h) {
    const size_t kh = h / G;
    float* S = cache.recurrent.data() + h * dk * dv;
    if (record) std::copy(S, S + dk * dv, record->states.begin() + h * dk * dv);
    const float A = std::exp(m.a_log.value[h]);
    for (size_t t = 0; t < T; ++t) {
      const float* row = y.data() + t * cd;
      std::copy(row + kh * dk, row + (kh + 1) * dk, q.begin());
      std::copy(row + kd + kh * dk, row + kd + (kh + 1) * dk, k.begin());
      std::copy(row + 2 * kd + h * dv, row + 2 * kd + (h + 1) * dv, v.begin());
      float sq = 0.0f, sk = 0.0f;
      for (size_t i = 0; i < dk; ++i) {
        sq = sq + q[i] * q[i];
        sk = sk + k[i] * k[i];
      }
      const float nq = std::sqrt(sq + 1e-6f), nk = std::sqrt(sk + 1e-6f);
      for (size_t i = 0; i < dk; ++i) {
        q[i] = (q[i] / nq) * qscale;
        k[i] = k[i] / nk;
      }
      const float beta = sigmoid(b[t * nv + h]);
      const float x = a[t * nv + h] + m.dt_bias.value[h];
      const float g = std::exp(-A * softplus20(x));
      for (size_t i = 0; i < dk * dv; ++i) S[i] = g * S[i];
      for (size_t j = 0; j < dv; ++j) kv[j] = 0.0f;
      for (size_t i = 0; i < dk; ++i)
        for (size_t j = 0; j < dv; ++j) kv[j] = kv[j] + k[i] * S[i * dv + j];
      for (size_t j = 0; j < dv; ++j) kv[j] = beta * (v[j] - kv[j]);  // delta
      for (size_t i = 0; i < dk; ++i)
        for (size_t j = 0; j < dv; ++j) S[i * dv + j] = S[i * dv + j] + k[i] * kv[j];
      float* oh = o.data() + t * vd + h * dv;
      for (size_t i = 0; i < dk; ++i)
        for (size_t j = 0; j < dv; ++j) oh[j] = oh[j] + q[i] * S[i * dv + j];
      if (record) {
        std::copy(S, S + dk * dv, record->states.begin() + ((t + 1) * nv + h) * dk * dv);
      }
    }
  }
  std::vector<float> gated(T * vd);
  for (size_t t = 0; t < T; ++t) {
    for (size_t h = 0; h < nv; ++h) {
      auto rn = m.norm.forward(std::span<const float>(o.data() + t * vd + h * dv, dv), 1);
      for (size_t j = 0; j < dv; ++j) {
        const float zz = z[t * vd + h * dv + j];
        gated[t * vd + h * dv + j] = rn[j] * zz * sigmoid(zz);
      }
    }
  }
  auto out = m.out.forward(gated, T);
  if (record) {
    record->xn.assign(xn.begin(), xn.begin() + T * m.in_qkv.in_dim);
    record->qkv = std::move(qkv);
    record->conv_pre = std::move(pre);
    record->conv_out = std::move(y);
    record->z = std::move(z);
    record->b = std::move(b);
    record->a = std::move(a);
    record->core_out = std::move(o);
    record->gated = std::move(gated);
  }
  return out;
}

}  // namespace quorvane::backend::components::detail

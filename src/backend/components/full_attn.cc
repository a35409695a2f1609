#include "backend/components/full_attn.h"

#include <cmath>
#include <limits>

#include "backend/components/check.h"

namespace quorvane::backend::components::detail {

std::vector<float> full_forward(const FullAttnMixer& m, std::span<const float> xn, size_t T,
                                const RopePositions& positions, const Rope& rope, FullCache& cache,
                                FullMixerFwd* record) {
  const size_t H = m.num_heads, Hk = m.num_kv_heads, d = m.head_dim;
  if (Hk == 0 || H < Hk) unreachable("full attention needs 1 <= num_kv_heads <= num_heads");
  const size_t G = H / Hk;
  auto qg = m.q_proj.forward(xn, T);
  auto k = m.k_proj.forward(xn, T);
  auto v = m.v_proj.forward(xn, T);
  require_range(
      qg.size() == mul_size(T, H, 2 * d) && k.size() == mul_size(T, Hk, d) && v.size() == k.size(),
      "full attention projection widths");
  std::vector<float> q(mul_size(T, H, d)), gate(q.size());
  std::vector<float> kn(k.size());
  if (record) {
    record->raw_q.resize(q.size());
    record->raw_k = k;
  }
  for (size_t t = 0; t < T; ++t) {
    for (size_t h = 0; h < H; ++h) {
      std::span<const float> raw(qg.data() + (t * H + h) * 2 * d, d);
      if (record) std::copy(raw.begin(), raw.end(), record->raw_q.begin() + (t * H + h) * d);
      auto nq = m.q_norm.forward(raw, 1);
      rope.apply_at(nq, positions, t);
      std::copy(nq.begin(), nq.end(), q.begin() + (t * H + h) * d);
      std::copy(raw.end(), raw.end() + d, gate.begin() + (t * H + h) * d);
    }
    for (size_t j = 0; j < Hk; ++j) {
      auto nk = m.k_norm.forward(std::span<const float>(k.data() + (t * Hk + j) * d, d), 1);
      rope.apply_at(nk, positions, t);
      std::copy(nk.begin(), nk.end(), kn.begin() + (t * Hk + j) * d);
    }
  }
  const size_t L0 = cache.len;
  require_range(
      cache.keys.size() == mul_size(L0, Hk, d) && cache.values.size() == cache.keys.size(),
      "full cache length");
  cache.keys.insert(cache.keys.end(), kn.begin(), kn.end());
  cache.values.insert(cache.values.end(), v.begin(), v.end());
  cache.len = L0 + T;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  std::vector<float> o(q.size(), 0.0f);
  std::vector<float> e(L0 + T);
  if (record) record->probs.assign(mul_size(T, H, T), 0.0f);
  for (size_t t = 0; t < T; ++t) {
    const size_t n = L0 + t + 1;
    for (size_t h = 0; h < H; ++h) {
      const size_t j = h / G;
      const float* qh = q.data() + (t * H + h) * d;
      float mx = -std::numeric_limits<float>::infinity();
      for (size_t p = 0; p < n; ++p) {
        const float* kp = cache.keys.data() + (p * Hk + j) * d;
        float s = 0.0f;
        for (size_t i = 0; i < d; ++i) s = s + qh[i] * kp[i];
        e[p] = s * scale;
        mx = std::max(mx, e[p]);
      }
      float z = 0.0f;
      for (size_t p = 0; p < n; ++p) {
        e[p] = std::exp(e[p] - mx);
        z = z + e[p];
      }
      float* oh = o.data() + (t * H + h) * d;
      for (size_t p = 0; p < n; ++p) {
        const float w = e[p] / z;
        if (record) record->probs[(t * H + h) * T + p] = w;
        const float* vp = cache.values.data() + (p * Hk + j) * d;
        for (size_t i = 0; i < d; ++i) oh[i] = oh[i] + w * vp[i];
      }
    }
  }
  std::vector<float> gated(o.size());
  for (size_t i = 0; i < o.size(); ++i) gated[i] = o[i] * sigmoid(gate[i]);
  auto out = m.o_proj.forward(gated, T);
  if (record) {
    record->xn.assign(xn.begin(), xn.begin() + T * m.q_proj.in_dim);
    record->values = std::move(v);
    record->gates = std::move(gate);
    record->queries = std::move(q);
    record->keys = std::move(kn);
    record->attn_out = std::move(o);
  }
  return out;
}

std::vector<float> full_backward(FullAttnMixer& m, const FullMixerFwd& r, std::span<const float> dy,
                                 size_t T, const Rope& rope) {
  const size_t H = m.num_heads, Hk = m.num_kv_heads, d = m.head_dim;
  if (Hk == 0 || H < Hk) unreachable("full attention needs 1 <= num_kv_heads <= num_heads");
  const size_t G = H / Hk;
  const size_t nq = mul_size(T, H, d), nk = mul_size(T, Hk, d);
  require_range(r.attn_out.size() == nq && r.gates.size() == nq && r.queries.size() == nq &&
                    r.raw_q.size() == nq && r.keys.size() == nk && r.raw_k.size() == nk &&
                    r.values.size() == nk && r.probs.size() == mul_size(T, H, T),
                "full attention record sizes");
  std::vector<float> gated(nq);
  for (size_t i = 0; i < nq; ++i) gated[i] = r.attn_out[i] * sigmoid(r.gates[i]);
  auto dgated = m.o_proj.backward(gated, dy, T);
  std::vector<float> d_o(nq), dgate(nq);
  for (size_t i = 0; i < nq; ++i) {
    const float s = sigmoid(r.gates[i]);
    d_o[i] = dgated[i] * s;
    dgate[i] = (1.0f - s) * s * dgated[i] * r.attn_out[i];
  }
  std::vector<float> dq(nq, 0.0f), dk(nk, 0.0f), dv(nk, 0.0f), dp(T);
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  for (size_t t = 0; t < T; ++t) {
    for (size_t h = 0; h < H; ++h) {
      const size_t j = h / G;
      const float* P = r.probs.data() + (t * H + h) * T;
      const float* doh = d_o.data() + (t * H + h) * d;
      float sigma = 0.0f;
      for (size_t p = 0; p <= t; ++p) {
        const float* vp = r.values.data() + (p * Hk + j) * d;
        float* dvp = dv.data() + (p * Hk + j) * d;
        float s = 0.0f;
        for (size_t i = 0; i < d; ++i) {
          dvp[i] = dvp[i] + P[p] * doh[i];
          s = s + doh[i] * vp[i];
        }
        dp[p] = s;
        sigma = sigma + P[p] * s;
      }
      float* dqh = dq.data() + (t * H + h) * d;
      const float* qh = r.queries.data() + (t * H + h) * d;
      for (size_t p = 0; p <= t; ++p) {
        const float ds = scale * P[p] * (dp[p] - sigma);
        const float* kp = r.keys.data() + (p * Hk + j) * d;
        float* dkp = dk.data() + (p * Hk + j) * d;
        for (size_t i = 0; i < d; ++i) {
          dqh[i] = dqh[i] + ds * kp[i];
          dkp[i] = dkp[i] + ds * qh[i];
        }
      }
    }
  }
  std::vector<float> dqg(mul_size(T, H, 2 * d));
  for (size_t t = 0; t < T; ++t) {
    for (size_t h = 0; h < H; ++h) {
      std::span<float> g(dq.data() + (t * H + h) * d, d);
      rope.apply_row_bwd(g, t);
      auto dn =
          m.q_norm.backward(std::span<const float>(r.raw_q.data() + (t * H + h) * d, d), g, 1);
      std::copy(dn.begin(), dn.end(), dqg.begin() + (t * H + h) * 2 * d);
      std::copy(dgate.begin() + (t * H + h) * d, dgate.begin() + (t * H + h + 1) * d,
                dqg.begin() + (t * H + h) * 2 * d + d);
    }
    for (size_t j = 0; j < Hk; ++j) {
      std::span<float> g(dk.data() + (t * Hk + j) * d, d);
      rope.apply_row_bwd(g, t);
      auto dn =
          m.k_norm.backward(std::span<const float>(r.raw_k.data() + (t * Hk + j) * d, d), g, 1);
      std::copy(dn.begin(), dn.end(), g.begin());
    }
  }
  auto dx = m.q_proj.backward(r.xn, dqg, T);
  auto dxk = m.k_proj.backward(r.xn, dk, T);
  auto dxv = m.v_proj.backward(r.xn, dv, T);
  for (size_t i = 0; i < dx.size(); ++i) dx[i] = dx[i] + dxk[i] + dxv[i];
  return dx;
}

}  // namespace quorvane::backend::components::detail

#include "backend/cpu/block.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "backend/cpu/fatal.h"

namespace quorvane::backend::cpu {

namespace {

// [B][T][N][D] <-> [B][N][T][D]
std::vector<float> to_head_major(std::span<const float> x, size_t b, size_t t, size_t n, size_t d) {
  std::vector<float> out(b * t * n * d);
  for (size_t bi = 0; bi < b; ++bi)
    for (size_t ti = 0; ti < t; ++ti)
      for (size_t ni = 0; ni < n; ++ni)
        std::copy_n(&x[((bi * t + ti) * n + ni) * d], d, &out[((bi * n + ni) * t + ti) * d]);
  return out;
}

std::vector<float> to_token_major(std::span<const float> x, size_t b, size_t t, size_t n,
                                  size_t d) {
  std::vector<float> out(b * t * n * d);
  for (size_t bi = 0; bi < b; ++bi)
    for (size_t ni = 0; ni < n; ++ni)
      for (size_t ti = 0; ti < t; ++ti)
        std::copy_n(&x[((bi * n + ni) * t + ti) * d], d, &out[((bi * t + ti) * n + ni) * d]);
  return out;
}

}  // namespace

std::expected<TransformerBlock, BackendError> TransformerBlock::init(
    uint64_t seed, size_t hidden, size_t num_heads, size_t num_kv_heads, size_t head_dim,
    size_t mlp_ratio, bool rms, float eps, ActivationKind activation, PositionalKind positional,
    const RopeParams& rope, bool qk_norm, size_t max_seq) {
  const size_t ffn = hidden * mlp_ratio;
  Mlp mlp;
  if (activation == ActivationKind::kSwiglu) {
    mlp = Mlp{SwigluMlp::init_dim(seed ^ 0xdddd, hidden, ffn)};
  } else {
    DenseMlp d;
    d.fc1 = Linear::init(seed ^ 0x7777, hidden, ffn);
    d.fc2 = Linear::init(seed ^ 0x6666, ffn, hidden);
    d.activation = activation;
    mlp = Mlp{std::move(d)};
  }
  return init_with_mlp(seed, hidden, num_heads, num_kv_heads, head_dim, rms, eps, positional, rope,
                       qk_norm, max_seq, std::move(mlp));
}

std::expected<TransformerBlock, BackendError> TransformerBlock::init_with_mlp(
    uint64_t seed, size_t hidden, size_t num_heads, size_t num_kv_heads, size_t head_dim, bool rms,
    float eps, PositionalKind positional, const RopeParams& rope, bool qk_norm, size_t max_seq,
    Mlp mlp) {
  TransformerBlock blk;
  blk.norm1 = Norm::with_eps(rms, hidden, eps);
  if (num_kv_heads == 0 || num_heads % num_kv_heads != 0) {
    return std::unexpected(BackendError::io("num_heads " + std::to_string(num_heads) +
                                            " must be a positive multiple of num_kv_heads " +
                                            std::to_string(num_kv_heads)));
  }
  Mha& a = blk.attn;
  switch (positional) {
    case PositionalKind::kLearned:
      break;
    case PositionalKind::kRope:
      if (head_dim % 2 != 0) {
        return std::unexpected(
            BackendError::io("RoPE needs even head_dim, got " + std::to_string(head_dim)));
      }
      a.rope = RotaryEmbedding::build(max_seq, head_dim, rope);
      break;
    case PositionalKind::kAlibi:
      return std::unexpected(
          BackendError::unimplemented("ALiBi positional bias — follow-up after RoPE"));
  }
  if (qk_norm) {
    a.q_norm = RmsNorm::with_eps(head_dim, eps);
    a.k_norm = RmsNorm::with_eps(head_dim, eps);
  }
  a.wq = Linear::init(seed ^ 0xdddd, hidden, num_heads * head_dim);
  a.wk = Linear::init(seed ^ 0xeeee, hidden, num_kv_heads * head_dim);
  a.wv = Linear::init(seed ^ 0xffff, hidden, num_kv_heads * head_dim);
  a.wo = Linear::init(seed ^ 0x8888, num_heads * head_dim, hidden);
  a.hidden = hidden;
  a.num_heads = num_heads;
  a.num_kv_heads = num_kv_heads;
  a.head_dim = head_dim;
  a.max_seq = max_seq;
  a.kv_capacity = max_seq;
  blk.mlp = std::move(mlp);
  blk.norm2 = Norm::with_eps(rms, hidden, eps);
  return blk;
}

std::expected<std::vector<float>, BackendError> TransformerBlock::forward(
    std::span<const float> x, size_t batch, size_t seq, std::span<const uint32_t> token_ids) {
  Mha& a = attn;
  const size_t rows = batch * seq, hd = a.hidden;
  if (x.size() < rows * hd) {
    return std::unexpected(
        BackendError::shape({static_cast<uint32_t>(rows * hd)}, {static_cast<uint32_t>(x.size())}));
  }
  if (uses_attention && a.rope && seq > a.rope->max_positions) {
    return std::unexpected(BackendError::io("sequence of " + std::to_string(seq) +
                                            " positions exceeds the rotary table of " +
                                            std::to_string(a.rope->max_positions)));
  }
  if (uses_attention && a.value_embed) {
    if (token_ids.size() < rows) {
      return std::unexpected(BackendError::shape({static_cast<uint32_t>(rows)},
                                                 {static_cast<uint32_t>(token_ids.size())}));
    }
    for (size_t t = 0; t < rows; ++t)
      if (token_ids[t] >= a.value_embed->vocab)
        return std::unexpected(
            BackendError::token_out_of_vocab(t, static_cast<uint32_t>(a.value_embed->vocab)));
  }
  std::vector<float> h(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(rows * hd));
  if (uses_attention) {
    const size_t H = a.num_heads, K = a.num_kv_heads, D = a.head_dim;
    auto n = norm1.forward(x, rows);
    auto q = a.wq.forward(n, rows);
    auto k = a.wk.forward(n, rows);
    auto v = a.wv.forward(n, rows);
    if (a.value_embed) {
      auto ok = a.value_embed->forward(n, hd, token_ids, v, rows);
      if (!ok) return std::unexpected(ok.error());
    }
    auto qh = to_head_major(q, batch, seq, H, D);
    auto kh = to_head_major(k, batch, seq, K, D);
    auto vh = to_head_major(v, batch, seq, K, D);
    if (a.q_norm) qh = a.q_norm->forward(qh, batch * H * seq);
    if (a.k_norm) kh = a.k_norm->forward(kh, batch * K * seq);
    if (a.rope) {
      a.rope->apply_at(qh, batch, H, seq, 0);
      a.rope->apply_at(kh, batch, K, seq, 0);
    }
    std::vector<float> oh, probs, sink_probs;
    a.attend(qh, kh, vh, batch, seq, oh, &probs, a.sink ? &sink_probs : nullptr);
    auto o = to_token_major(oh, batch, seq, H, D);
    a.apply_out_gate(n, o, rows, true);
    auto out = a.wo.forward(o, rows);
    if (post_attn_norm) out = post_attn_norm->forward(out, rows);
    for (size_t i = 0; i < h.size(); ++i) h[i] = h[i] + out[i];
    a.cached_q = std::move(qh);
    a.cached_k = std::move(kh);
    a.cached_v = std::move(vh);
    a.cached_probs = std::move(probs);
    if (a.sink) a.cached_sink_prob = std::move(sink_probs);
    a.batch = batch;
    a.seq = seq;
  }
  auto m = norm2.forward(h, rows);
  auto f = mlp.forward(m, rows);
  if (post_ffn_norm) f = post_ffn_norm->forward(f, rows);
  for (size_t i = 0; i < h.size(); ++i) h[i] = h[i] + f[i];
  return h;
}

std::vector<float> TransformerBlock::backward(std::span<const float> dy) {
  std::vector<float> d1 =
      post_ffn_norm ? post_ffn_norm->backward(dy) : std::vector<float>(dy.begin(), dy.end());
  auto d2 = mlp.backward(d1);
  auto d3 = norm2.backward(d2);
  std::vector<float> dh(d3.size());
  for (size_t i = 0; i < dh.size(); ++i) dh[i] = dy[i] + d3[i];
  if (!uses_attention) return dh;

  Mha& a = attn;
  std::vector<float> dA = post_attn_norm ? post_attn_norm->backward(dh) : dh;
  if (!a.cached_q || !a.cached_k || !a.cached_v || !a.cached_probs)
    invariant_broken(kBackwardWithoutForward);
  std::vector<float> q = std::move(*a.cached_q), k = std::move(*a.cached_k),
                     v = std::move(*a.cached_v), P = std::move(*a.cached_probs);
  a.cached_q.reset();
  a.cached_k.reset();
  a.cached_v.reset();
  a.cached_probs.reset();
  const size_t B = a.batch, T = a.seq, H = a.num_heads, K = a.num_kv_heads, D = a.head_dim;
  const size_t rows = B * T, group = H / K;

  auto dO = a.wo.backward(dA);
  std::vector<float> dx_gate;
  if (a.g_proj) dx_gate = a.out_gate_backward(dO, rows);
  auto dOh = to_head_major(dO, B, T, H, D);

  std::vector<float> dV(B * K * T * D, 0.0f), dQ(B * H * T * D, 0.0f), dK(B * K * T * D, 0.0f);
  std::optional<std::vector<float>> sink_p;
  if (a.cached_sink_prob) {
    sink_p = std::move(*a.cached_sink_prob);
    a.cached_sink_prob.reset();
  }
  if (a.sink) grad::allocate(a.sink_grad, H);
  const float s = a.score_scale();
  std::vector<float> dP(T * T), dS(T * T), acc(D), vt(D * T);
  for (size_t b = 0; b < B; ++b) {
    for (size_t h = 0; h < H; ++h) {
      const size_t kvh = h / group;
      const float* vb = &v[(b * K + kvh) * T * D];
      const float* kb = &k[(b * K + kvh) * T * D];
      const float* qb = &q[(b * H + h) * T * D];
      const float* dob = &dOh[(b * H + h) * T * D];
      const float* pb = &P[(b * H + h) * T * T];
      // dP = dO v^T over all (i, j); with v transposed a row of dP advances
      // together over e, each element summing e in ascending order.
      for (size_t j = 0; j < T; ++j)
        for (size_t e = 0; e < D; ++e) vt[e * T + j] = vb[j * D + e];
      std::fill(dP.begin(), dP.end(), 0.0f);
      for (size_t i = 0; i < T; ++i) {
        float* dpi = &dP[i * T];
        for (size_t e = 0; e < D; ++e) {
          const float g = dob[i * D + e];
          const float* ve = &vt[e * T];
          for (size_t j = 0; j < T; ++j) dpi[j] += g * ve[j];
        }
      }
      // dV[j] += sum_i P_ij dO_i
      float* dvb = &dV[(b * K + kvh) * T * D];
      for (size_t j = 0; j < T; ++j) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (size_t i = 0; i < T; ++i) {
          const float p = pb[i * T + j];
          for (size_t e = 0; e < D; ++e) acc[e] += p * dob[i * D + e];
        }
        for (size_t e = 0; e < D; ++e) dvb[j * D + e] += acc[e];
      }
      for (size_t i = 0; i < T; ++i) {
        float c = 0.0f;
        for (size_t j = 0; j < T; ++j) c += pb[i * T + j] * dP[i * T + j];
        for (size_t j = 0; j < T; ++j) dS[i * T + j] = pb[i * T + j] * (dP[i * T + j] - c);
        if (a.sink && sink_p) a.sink_grad[h] -= c * (*sink_p)[(b * H + h) * T + i];
      }
      float* dqb = &dQ[(b * H + h) * T * D];
      for (size_t i = 0; i < T; ++i) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (size_t j = 0; j < T; ++j) {
          const float ds = dS[i * T + j];
          for (size_t e = 0; e < D; ++e) acc[e] += ds * kb[j * D + e];
        }
        for (size_t e = 0; e < D; ++e) dqb[i * D + e] = s * acc[e];
      }
      float* dkb = &dK[(b * K + kvh) * T * D];
      for (size_t j = 0; j < T; ++j) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (size_t i = 0; i < T; ++i) {
          const float ds = dS[i * T + j];
          for (size_t e = 0; e < D; ++e) acc[e] += ds * qb[i * D + e];
        }
        for (size_t e = 0; e < D; ++e) dkb[j * D + e] += s * acc[e];
      }
    }
  }
  if (a.rope) {
    a.rope->apply_inverse(dQ, B, H, T);
    a.rope->apply_inverse(dK, B, K, T);
  }
  if (a.q_norm) dQ = a.q_norm->backward(dQ);
  if (a.k_norm) dK = a.k_norm->backward(dK);
  auto dq_t = to_token_major(dQ, B, T, H, D);
  auto dk_t = to_token_major(dK, B, T, K, D);
  auto dv_t = to_token_major(dV, B, T, K, D);
  auto dx_q = a.wq.backward(dq_t);
  auto dx_k = a.wk.backward(dk_t);
  std::vector<float> dx_ve;
  if (a.value_embed) dx_ve = a.value_embed->backward(dv_t, rows, a.hidden);
  auto dx_v = a.wv.backward(dv_t);
  std::vector<float> dn(dx_q.size());
  for (size_t i = 0; i < dn.size(); ++i) {
    float t = dx_q[i] + dx_k[i] + dx_v[i];
    if (a.g_proj) t = t + dx_gate[i];
    if (a.value_embed) t = t + dx_ve[i];
    dn[i] = t;
  }
  auto dn1 = norm1.backward(dn);
  for (size_t i = 0; i < dh.size(); ++i) dh[i] = dh[i] + dn1[i];
  return dh;
}

void TransformerBlock::adamw_step(const OptimizerStepParams& p) {
  if (uses_attention) {
    norm1.adamw_step(p);
    attn.wq.adamw_step(p);
    attn.wk.adamw_step(p);
    attn.wv.adamw_step(p);
    attn.wo.adamw_step(p);
    if (attn.g_proj) attn.g_proj->adamw_step(p);
    if (attn.value_embed) attn.value_embed->adamw_step(p);
    if (attn.q_norm) attn.q_norm->adamw_step(p);
    if (attn.k_norm) attn.k_norm->adamw_step(p);
    attn.sink_adamw(p);
  }
  norm2.adamw_step(p);
  if (auto* d = std::get_if<DenseMlp>(&mlp.kind)) {
    d->fc1.adamw_step(p);
    d->fc2.adamw_step(p);
  } else if (auto* s = std::get_if<SwigluMlp>(&mlp.kind)) {
    s->gate_proj.adamw_step(p);
    s->up_proj.adamw_step(p);
    s->down_proj.adamw_step(p);
  } else if (auto* m = std::get_if<MoeMlp>(&mlp.kind)) {
    m->adamw_step(p);
  }
  if (post_attn_norm) post_attn_norm->adamw_step(p);
  if (post_ffn_norm) post_ffn_norm->adamw_step(p);
}

}  // namespace quorvane::backend::cpu

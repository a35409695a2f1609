#include "backend/components/mla_block.h"

#include <cmath>
#include <limits>

#include "backend/components/check.h"
#include "backend/cpu/fatal.h"
#include "backend/cpu/rng.h"

namespace quorvane::backend::components {

namespace {

primitives::Linear seeded(cpu::SeededRng& rng, size_t in, size_t out) {
  auto l = primitives::Linear::zeros(in, out);
  const float a = 0.5f * std::sqrt(2.0f / static_cast<float>(in));
  for (auto& w : l.weight) w = a * (2.0f * rng.uniform() - 1.0f);
  return l;
}

}  // namespace

std::expected<MlaAttn, BackendError> MlaAttn::init(const models::ArchSpec& spec, size_t layer,
                                                   uint64_t seed, float eps,
                                                   std::shared_ptr<SharedSelection> selection) {
  if (!spec.mla) return std::unexpected(BackendError::io("MLA init without an MlaSpec"));
  const auto& m = *spec.mla;
  MlaAttn a;
  a.hidden = spec.hidden_dim;
  a.n_heads = spec.num_heads;
  a.qk_nope_head_dim = m.qk_nope_head_dim;
  a.qk_rope_head_dim = m.qk_rope_head_dim;
  a.v_head_dim = m.v_head_dim;
  a.kv_lora_rank = m.kv_lora_rank;
  const size_t qw = mul_size(a.n_heads, a.qk_head_dim());
  cpu::SeededRng rng(seed ^ 0x3333);
  if (m.q_lora_rank) {
    a.q_a = seeded(rng, a.hidden, *m.q_lora_rank);
    a.q_proj = seeded(rng, *m.q_lora_rank, qw);
    a.q_a_norm = primitives::RmsNorm::unit(*m.q_lora_rank, eps);
  } else {
    a.q_proj = seeded(rng, a.hidden, qw);
  }
  a.kv_a = seeded(rng, a.hidden, a.kv_lora_rank + a.qk_rope_head_dim);
  a.kv_b = seeded(rng, a.kv_lora_rank, mul_size(a.n_heads, a.qk_nope_head_dim + a.v_head_dim));
  a.o_proj = seeded(rng, mul_size(a.n_heads, a.v_head_dim), a.hidden);
  a.kv_a_norm = primitives::RmsNorm::unit(a.kv_lora_rank, eps);
  a.rope = Rope::make(a.qk_rope_head_dim, spec.max_seq_len, spec.rope_theta.value_or(10000.0f));
  a.softmax_scale = std::pow(static_cast<float>(a.qk_head_dim()), -0.5f);
  if (spec.dsa) {
    const auto& d = *spec.dsa;
    a.rope.interleaved = !spec.rope_half_split.value_or(false);
    a.selection = std::move(selection);
    const bool full =
        layer < d.indexer_types.size() && d.indexer_types[layer] == models::DsaIndexerKind::kFull;
    if (full) {
      DsaIndexer ix;
      ix.index_n_heads = d.index_n_heads;
      ix.index_head_dim = d.index_head_dim;
      ix.index_topk = d.index_topk;
      const size_t q_in = m.q_lora_rank ? size_t{*m.q_lora_rank} : a.hidden;
      ix.wq_b = seeded(rng, q_in, mul_size(ix.index_n_heads, ix.index_head_dim));
      ix.wk = seeded(rng, a.hidden, ix.index_head_dim);
      ix.weights_proj = seeded(rng, a.hidden, ix.index_n_heads);
      ix.k_norm = cpu::LayerNorm::with_eps(ix.index_head_dim, 1e-6f);
      ix.rope = a.rope;
      ix.rope.interleaved = d.rope_interleave;
      a.indexer = std::move(ix);
    }
  }
  return a;
}

void MlaAttn::reset_kv() {
  if (indexer) {
    indexer->keys.clear();
    indexer->count = 0;
  }
  if (selection) {
    std::lock_guard lock(selection->mu);
    selection->value.reset();
  }
  infer_cache.reset();
}

std::vector<float> MlaBlock::forward_train(std::span<const float> x, size_t batch, size_t seq) {
  auto& a = attn;
  const size_t rows = mul_size(batch, seq), D = a.hidden, H = a.n_heads;
  const size_t nope = a.qk_nope_head_dim, rd = a.qk_rope_head_dim, vd = a.v_head_dim;
  const size_t qk = a.qk_head_dim(), R = a.kv_lora_rank;
  require_range(x.size() >= mul_size(rows, D), "mla input shorter than rows x hidden");
  MlaCache c;
  c.batch = batch;
  c.seq = seq;
  c.xn = norm1.forward(x, rows);
  if (a.has_query_latent()) {
    c.q_a_out = a.q_a->forward(c.xn, rows);
    c.q_in = a.q_a_norm->forward(*c.q_a_out, rows);
  } else {
    c.q_in = c.xn;
  }
  c.q = a.q_proj.forward(c.q_in, rows);
  auto kv = a.kv_a.forward(c.xn, rows);
  require_range(c.q.size() == mul_size(rows, H, qk) && kv.size() == mul_size(rows, R + rd),
                "mla projection widths");
  c.latent.resize(rows * R);
  c.k_rope.resize(rows * rd);
  for (size_t r = 0; r < rows; ++r) {
    std::copy(kv.begin() + r * (R + rd), kv.begin() + r * (R + rd) + R, c.latent.begin() + r * R);
    std::copy(kv.begin() + r * (R + rd) + R, kv.begin() + (r + 1) * (R + rd),
              c.k_rope.begin() + r * rd);
  }
  c.latent_norm = a.kv_a_norm.forward(c.latent, rows);
  auto kvb = a.kv_b.forward(c.latent_norm, rows);
  require_range(kvb.size() == mul_size(rows, H, nope + vd), "kv_b output width");
  c.k_nope.resize(rows * H * nope);
  c.v.resize(rows * H * vd);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t h = 0; h < H; ++h) {
      const float* src = kvb.data() + (r * H + h) * (nope + vd);
      std::copy(src, src + nope, c.k_nope.begin() + (r * H + h) * nope);
      std::copy(src + nope, src + nope + vd, c.v.begin() + (r * H + h) * vd);
    }
  }
  for (size_t b = 0; b < batch; ++b) {
    for (size_t t = 0; t < seq; ++t) {
      const size_t r = b * seq + t;
      for (size_t h = 0; h < H; ++h) {
        a.rope.apply_row(std::span<float>(c.q.data() + (r * H + h) * qk + nope, rd), t);
      }
      a.rope.apply_row(std::span<float>(c.k_rope.data() + r * rd, rd), t);
    }
  }
  c.probs.assign(mul_size(batch, H, mul_size(seq, seq)), 0.0f);
  c.attn_out.assign(rows * H * vd, 0.0f);
  std::vector<float> s(seq);
  for (size_t b = 0; b < batch; ++b) {
    for (size_t h = 0; h < H; ++h) {
      for (size_t t = 0; t < seq; ++t) {
        const float* q = c.q.data() + ((b * seq + t) * H + h) * qk;
        float mx = -std::numeric_limits<float>::infinity();
        for (size_t j = 0; j <= t; ++j) {
          const size_t rj = b * seq + j;
          const float* kn = c.k_nope.data() + (rj * H + h) * nope;
          const float* kr = c.k_rope.data() + rj * rd;
          float dot = 0.0f;
          for (size_t i = 0; i < nope; ++i) dot = dot + q[i] * kn[i];
          for (size_t i = 0; i < rd; ++i) dot = dot + q[nope + i] * kr[i];
          s[j] = a.softmax_scale * dot;
          mx = std::max(mx, s[j]);
        }
        float z = 0.0f;
        for (size_t j = 0; j <= t; ++j) {
          s[j] = std::exp(s[j] - mx);
          z = z + s[j];
        }
        float* p = c.probs.data() + ((b * H + h) * seq + t) * seq;
        float* o = c.attn_out.data() + ((b * seq + t) * H + h) * vd;
        for (size_t j = 0; j <= t; ++j) {
          p[j] = s[j] / z;
          const float* v = c.v.data() + ((b * seq + j) * H + h) * vd;
          for (size_t i = 0; i < vd; ++i) o[i] = o[i] + p[j] * v[i];
        }
      }
    }
  }
  auto ao = a.o_proj.forward(c.attn_out, rows);
  std::vector<float> h(rows * D);
  for (size_t i = 0; i < h.size(); ++i) h[i] = x[i] + ao[i];
  auto f = mlp.forward(norm2.forward(h, rows), rows);
  for (size_t i = 0; i < h.size(); ++i) h[i] = h[i] + f[i];
  a.cache = std::move(c);
  return h;
}

std::vector<float> MlaBlock::backward(std::span<const float> d_out) {
  auto g = mlp.backward(d_out);
  auto dn2 = norm2.backward(g);
  std::vector<float> dh(dn2.size());
  require_range(d_out.size() >= dh.size(), "mla backward gradient shorter than the forward");
  for (size_t i = 0; i < dh.size(); ++i) dh[i] = d_out[i] + dn2[i];
  auto& a = attn;
  if (!a.cache) cpu::invariant_broken("MLA backward without forward");
  MlaCache c = std::move(*a.cache);
  a.cache.reset();
  const size_t batch = c.batch, seq = c.seq, rows = batch * seq, H = a.n_heads;
  const size_t nope = a.qk_nope_head_dim, rd = a.qk_rope_head_dim, vd = a.v_head_dim;
  const size_t qk = a.qk_head_dim(), R = a.kv_lora_rank;
  auto dO = a.o_proj.backward(c.attn_out, dh, rows);
  std::vector<float> dq(rows * H * qk, 0.0f), dkn(rows * H * nope, 0.0f), dkr(rows * rd, 0.0f),
      dv(rows * H * vd, 0.0f), dP(seq);
  for (size_t b = 0; b < batch; ++b) {
    for (size_t h = 0; h < H; ++h) {
      for (size_t t = 0; t < seq; ++t) {
        const size_t rt = b * seq + t;
        const float* p = c.probs.data() + ((b * H + h) * seq + t) * seq;
        const float* dot_ = dO.data() + (rt * H + h) * vd;
        std::fill(dP.begin(), dP.end(), 0.0f);
        for (size_t j = 0; j <= t; ++j) {
          const size_t rj = b * seq + j;
          const float* v = c.v.data() + (rj * H + h) * vd;
          float* dvj = dv.data() + (rj * H + h) * vd;
          float s = 0.0f;
          for (size_t i = 0; i < vd; ++i) {
            s = s + dot_[i] * v[i];
            dvj[i] = dvj[i] + p[j] * dot_[i];
          }
          dP[j] = s;
        }
        float cs = 0.0f;
        for (size_t j = 0; j <= t; ++j) cs = cs + p[j] * dP[j];
        const float* q = c.q.data() + (rt * H + h) * qk;
        float* dqh = dq.data() + (rt * H + h) * qk;
        for (size_t j = 0; j <= t; ++j) {
          const size_t rj = b * seq + j;
          const float ds = a.softmax_scale * (p[j] * (dP[j] - cs));
          const float* kn = c.k_nope.data() + (rj * H + h) * nope;
          const float* kr = c.k_rope.data() + rj * rd;
          float* dknj = dkn.data() + (rj * H + h) * nope;
          float* dkrj = dkr.data() + rj * rd;
          for (size_t i = 0; i < nope; ++i) {
            dqh[i] = dqh[i] + ds * kn[i];
            dknj[i] = dknj[i] + ds * q[i];
          }
          for (size_t i = 0; i < rd; ++i) {
            dqh[nope + i] = dqh[nope + i] + ds * kr[i];
            dkrj[i] = dkrj[i] + ds * q[nope + i];
          }
        }
      }
    }
  }
  for (size_t b = 0; b < batch; ++b) {
    for (size_t t = 0; t < seq; ++t) {
      const size_t r = b * seq + t;
      a.rope.apply_row_bwd(std::span<float>(dkr.data() + r * rd, rd), t);
      for (size_t h = 0; h < H; ++h) {
        a.rope.apply_row_bwd(std::span<float>(dq.data() + (r * H + h) * qk + nope, rd), t);
      }
    }
  }
  std::vector<float> dkvb(rows * H * (nope + vd));
  for (size_t r = 0; r < rows; ++r) {
    for (size_t h = 0; h < H; ++h) {
      float* dst = dkvb.data() + (r * H + h) * (nope + vd);
      std::copy(dkn.begin() + (r * H + h) * nope, dkn.begin() + (r * H + h + 1) * nope, dst);
      std::copy(dv.begin() + (r * H + h) * vd, dv.begin() + (r * H + h + 1) * vd, dst + nope);
    }
  }
  std::vector<float> dxn;
  if (a.has_query_latent()) {
    auto dqin = a.q_proj.backward(c.q_in, dq, rows);
    auto dqa = a.q_a_norm->backward(*c.q_a_out, dqin, rows);
    dxn = a.q_a->backward(c.xn, dqa, rows);
  } else {
    dxn = a.q_proj.backward(c.xn, dq, rows);
  }
  auto dlat_n = a.kv_b.backward(c.latent_norm, dkvb, rows);
  auto dlat = a.kv_a_norm.backward(c.latent, dlat_n, rows);
  std::vector<float> dkva(rows * (R + rd));
  for (size_t r = 0; r < rows; ++r) {
    std::copy(dlat.begin() + r * R, dlat.begin() + (r + 1) * R, dkva.begin() + r * (R + rd));
    std::copy(dkr.begin() + r * rd, dkr.begin() + (r + 1) * rd, dkva.begin() + r * (R + rd) + R);
  }
  auto dxa = a.kv_a.backward(c.xn, dkva, rows);
  for (size_t i = 0; i < dxn.size(); ++i) dxn[i] = dxn[i] + dxa[i];
  auto dn1 = norm1.backward(dxn);
  for (size_t i = 0; i < dh.size(); ++i) dh[i] = dh[i] + dn1[i];
  return dh;
}

void MlaBlock::adamw_step(const cpu::OptimizerStepParams& p) {
  norm1.adamw_step(p);
  if (attn.q_a) attn.q_a->adamw_step(p);
  attn.q_proj.adamw_step(p);
  attn.kv_a.adamw_step(p);
  attn.kv_b.adamw_step(p);
  attn.o_proj.adamw_step(p);
  if (attn.q_a_norm) attn.q_a_norm->adamw_step(p);
  attn.kv_a_norm.adamw_step(p);
  norm2.adamw_step(p);
  if (auto* d = std::get_if<cpu::DenseMlp>(&mlp.kind)) {
    d->fc1.adamw_step(p);
    d->fc2.adamw_step(p);
  } else if (auto* s = std::get_if<cpu::SwigluMlp>(&mlp.kind)) {
    s->gate_proj.adamw_step(p);
    s->up_proj.adamw_step(p);
    s->down_proj.adamw_step(p);
  } else {
    std::get<cpu::MoeMlp>(mlp.kind).adamw_step(p);
  }
}

}  // namespace quorvane::backend::components

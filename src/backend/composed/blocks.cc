#include "backend/composed/blocks.h"

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "backend/components/hybrid_params.h"
#include "backend/cpu/rng.h"

namespace quorvane::backend::composed {

namespace {

using models::AttentionKind;
using models::NormKind;
namespace prim = components::primitives;

std::vector<float> draw_table(cpu::SeededRng& rng, size_t n) {
  std::vector<float> out(n);
  for (auto& v : out) v = (2.0f * rng.uniform() - 1.0f) * 0.02f;
  return out;
}

cpu::Embedding build_embedding(const models::ArchSpec& spec, uint64_t seed) {
  cpu::SeededRng rng(seed ^ 0x8888);
  const size_t dim = spec.hidden_dim;
  auto tok = draw_table(rng, size_t{spec.vocab_size} * dim);
  std::vector<float> pos;
  if (spec.blocks.empty() || spec.blocks.front().positional == models::PositionalKind::kLearned) {
    pos = draw_table(rng, size_t{spec.max_seq_len} * dim);
  }
  float scale = 1.0f;
  if (spec.gemma && spec.gemma->scale_embeddings) scale = std::sqrt(static_cast<float>(dim));
  auto e = cpu::Embedding::from_tables(std::move(tok), std::move(pos), dim, scale);
  if (spec.embedding_augment) {
    e.previous_token_weight = spec.embedding_augment->previous_token_weight;
    e.bigram_weight = spec.embedding_augment->bigram_weight;
    e.bigram_buckets = spec.embedding_augment->bigram_buckets;
    e.hash_seed = spec.embedding_augment->hash_seed;
  }
  return e;
}

cpu::LmHead build_head(const models::ArchSpec& spec, uint64_t seed) {
  const bool rms = !spec.blocks.empty() && spec.blocks.back().norm == NormKind::kRmsNorm;
  const bool bias = spec.uses_projection_bias();
  const bool offset_one = spec.rmsnorm_offset_one.value_or(false) && !bias;
  auto head = cpu::LmHead::init_profiled(seed ^ 0x7777, spec.hidden_dim, spec.vocab_size, rms,
                                         offset_one, !bias, spec.norm_eps.value_or(1e-5f));
  if (!bias) {
    head.lm_head.no_bias = true;
    cpu::grad::clear(head.lm_head.bias);
  }
  if (spec.logit_transform) {
    head.logit_softcap = spec.logit_transform->softcap;
    head.logit_scale = spec.logit_transform->scale;
  }
  return head;
}

std::expected<cpu::Mlp, BackendError> moe_mlp(const models::ArchSpec& spec, uint64_t seed,
                                              const models::MoeConfig& cfg) {
  auto moe = components::build_moe_mlp(spec, seed, cfg);
  if (!moe) return std::unexpected(moe.error());
  return cpu::Mlp{std::move(**moe)};
}

std::expected<Block, BackendError> build_transformer(const models::ArchSpec& spec,
                                                     const models::BlockSpec& bs, uint64_t ls,
                                                     size_t i, size_t heads, size_t kv, float eps) {
  const bool rms = bs.norm == NormKind::kRmsNorm;
  const auto rope = rope_params_for(spec, i);
  const bool qk_norm = spec.qk_norm.value_or(false);
  std::expected<cpu::TransformerBlock, BackendError> blk;
  if (!bs.moe) {
    blk = cpu::TransformerBlock::init(ls, spec.hidden_dim, heads, kv, spec.head_dim, spec.mlp_ratio,
                                      rms, eps, bs.activation, bs.positional, rope, qk_norm,
                                      spec.max_seq_len);
  } else {
    auto mlp = moe_mlp(spec, ls ^ 0xD0E0, *bs.moe);
    if (!mlp) return std::unexpected(mlp.error());
    blk = cpu::TransformerBlock::init_with_mlp(ls, spec.hidden_dim, heads, kv, spec.head_dim, rms,
                                               eps, bs.positional, rope, qk_norm, spec.max_seq_len,
                                               std::move(*mlp));
  }
  if (!blk) return std::unexpected(blk.error());
  if (bs.moe) {
    apply_gpt_oss_block_features(*blk, spec.gpt_oss.has_value());
  } else {
    apply_gemma_block_features(*blk, spec);
  }
  apply_revavo_block_features(*blk, spec, ls);
  apply_bias_free(*blk, spec);
  apply_attention_schedule(*blk, spec, i);
  return Block{std::move(*blk)};
}

prim::RmsNorm zero_norm(uint64_t dim, float eps, bool offset_one) {
  prim::RmsNorm n;
  n.gamma.assign(dim, 0.0f);
  n.dim = dim;
  n.eps = eps;
  n.offset_one = offset_one;
  return n;
}

prim::Linear shape_only(uint64_t in, uint64_t out) {
  prim::Linear l;
  l.in_dim = in;
  l.out_dim = out;
  return l;
}

std::expected<Block, BackendError> build_hybrid(const models::ArchSpec& spec,
                                                const models::BlockSpec& bs, size_t i, size_t kv,
                                                float eps, uint64_t ctx) {
  const bool offset = spec.rmsnorm_offset_one.value_or(false);
  const uint64_t hidden = spec.hidden_dim;
  components::Layer layer{zero_norm(hidden, eps, offset), zero_norm(hidden, eps, offset),
                          components::FullAttnMixer{}, components::DenseHybridMlp{}};
  if (bs.attention == AttentionKind::kStandard) {
    components::FullAttnMixer m;
    const uint64_t hd = spec.head_dim, nh = spec.num_heads;
    m.q_proj = shape_only(hidden, 2 * nh * hd);
    m.k_proj = shape_only(hidden, kv * hd);
    m.v_proj = shape_only(hidden, kv * hd);
    m.o_proj = shape_only(nh * hd, hidden);
    m.q_norm = zero_norm(hd, eps, offset);
    m.k_norm = zero_norm(hd, eps, offset);
    m.num_heads = nh;
    m.num_kv_heads = kv;
    m.head_dim = hd;
    layer.mixer = std::move(m);
  } else {
    if (!spec.linear_attn)
      return std::unexpected(BackendError::io("qwen35: linear_attn spec missing"));
    const auto& la = *spec.linear_attn;
    components::LinearAttnMixer m;
    m.num_v_heads = la.num_v_heads;
    m.num_k_heads = la.num_k_heads;
    m.head_k_dim = la.head_k_dim;
    m.head_v_dim = la.head_v_dim;
    m.conv_kernel = la.conv_kernel;
    m.in_qkv = shape_only(hidden, m.conv_dim());
    m.in_z = shape_only(hidden, m.value_dim());
    m.in_b = shape_only(hidden, m.num_v_heads);
    m.in_a = shape_only(hidden, m.num_v_heads);
    m.out = shape_only(m.value_dim(), hidden);
    m.conv.value.assign(m.conv_dim() * m.conv_kernel, 0.0f);
    m.a_log.value.assign(m.num_v_heads, 0.0f);
    m.dt_bias.value.assign(m.num_v_heads, 0.0f);
    m.norm = zero_norm(m.head_v_dim, eps, offset);
    layer.mixer = std::move(m);
  }
  auto mlp = components::Layer::build_mlp(spec, i);
  if (!mlp) return std::unexpected(mlp.error());
  layer.mlp = std::move(*mlp);
  const auto rope =
      components::Rope::make(hybrid_rotary_width(spec), ctx, spec.rope_theta.value_or(10000.0f));
  return Block{std::in_place_type<components::HybridBlock>, spec, std::move(layer), rope, i};
}

std::expected<Block, BackendError> build_mla(
    const models::ArchSpec& spec, const models::BlockSpec& bs, uint64_t ls, size_t i, float eps,
    const std::shared_ptr<components::SharedSelection>& selection) {
  const bool rms = bs.norm == NormKind::kRmsNorm;
  const float attn_eps = spec.dsa ? 1e-6f : eps;
  auto attn = components::MlaAttn::init(spec, i, ls, attn_eps, selection);
  if (!attn) return std::unexpected(attn.error());
  std::expected<cpu::Mlp, BackendError> mlp;
  if (bs.moe) {
    mlp = moe_mlp(spec, ls ^ 0xD0E0, *bs.moe);
  } else {
    mlp = cpu::Mlp::init(ls ^ 0xDDDD, spec.hidden_dim, spec.mlp_ratio, bs.activation);
  }
  if (!mlp) return std::unexpected(mlp.error());
  components::MlaBlock b{std::move(*attn), std::move(*mlp),
                         cpu::Norm::with_eps(rms, spec.hidden_dim, eps),
                         cpu::Norm::with_eps(rms, spec.hidden_dim, eps)};
  return Block{std::move(b)};
}

}  // namespace

bool is_gemma_global(const models::GemmaConfig& g, size_t layer) {
  return g.sliding_window_pattern < 2 || (layer + 1) % g.sliding_window_pattern == 0;
}

bool is_revavo_sliding(const models::RevavoConfig& r, size_t layer) {
  return layer < r.layer_is_sliding.size() && r.layer_is_sliding[layer];
}

size_t rounded_even(double w) {
  const double r = std::round(w);
  if (!(r > 0.0)) return 0;
  return static_cast<size_t>(r) & ~size_t{1};
}

uint64_t layer_seed(uint64_t seed, uint64_t p) { return seed + p * 0x9E3779B97F4A7C15ull; }

cpu::RopeParams rope_params_for(const models::ArchSpec& spec, size_t layer) {
  const bool gemma_global = spec.gemma && is_gemma_global(*spec.gemma, layer);
  const bool gemma_local = spec.gemma && !gemma_global;
  const bool revavo_sliding = !spec.gemma && spec.revavo && is_revavo_sliding(*spec.revavo, layer);
  cpu::RopeParams p;
  p.theta = spec.rope_theta.value_or(10000.0f);
  if (gemma_local) p.theta = spec.gemma->rope_local_theta;
  if (revavo_sliding) p.theta = spec.revavo->swa_rope_theta;
  if (gemma_global && spec.rope_scaling_factor) {
    const float f = *spec.rope_scaling_factor;
    p.position_scale = f == 0.0f ? 1.0f : 1.0f / f;
  }
  const float factor = revavo_sliding ? spec.revavo->swa_partial_rotary_factor
                                      : spec.partial_rotary_factor.value_or(1.0f);
  p.rotary_dims = rounded_even(static_cast<double>(spec.head_dim) * static_cast<double>(factor));
  const bool gpt_oss_sliding = !spec.gemma && !spec.revavo && spec.gpt_oss && layer % 2 == 0;
  if (spec.rope_yarn && !gemma_local && !revavo_sliding && !gpt_oss_sliding) {
    p.yarn = cpu::YarnParams{
        spec.rope_yarn->factor, spec.rope_yarn->original_max_position_embeddings,
        spec.rope_yarn->beta_fast, spec.rope_yarn->beta_slow, spec.rope_yarn->attention_factor};
  }
  p.half_split = spec.rope_half_split.value_or(false);
  return p;
}

size_t hybrid_rotary_width(const models::ArchSpec& spec) {
  return rounded_even(static_cast<double>(spec.partial_rotary_factor.value_or(1.0f)) *
                      static_cast<double>(spec.head_dim));
}

void apply_bias_free(cpu::TransformerBlock& block, const models::ArchSpec& spec) {
  if (spec.uses_projection_bias()) return;
  auto mark = [](cpu::Linear& l) {
    l.no_bias = true;
    cpu::grad::clear(l.bias);
  };
  mark(block.attn.wq);
  mark(block.attn.wk);
  mark(block.attn.wv);
  mark(block.attn.wo);
  if (block.attn.g_proj) mark(*block.attn.g_proj);
  if (auto* d = std::get_if<cpu::DenseMlp>(&block.mlp.kind)) {
    mark(d->fc1);
    mark(d->fc2);
  } else if (auto* s = std::get_if<cpu::SwigluMlp>(&block.mlp.kind)) {
    mark(s->gate_proj);
    mark(s->up_proj);
    mark(s->down_proj);
  } else {
    auto& moe = std::get<cpu::MoeMlp>(block.mlp.kind);
    mark(moe.router);
    if (moe.shared_gate) mark(*moe.shared_gate);
    for (auto* list : {&moe.experts, &moe.shared}) {
      for (auto& e : *list) {
        mark(e.gate_proj);
        mark(e.up_proj);
        mark(e.down_proj);
      }
    }
  }
}

bool apply_attention_schedule(cpu::TransformerBlock& block, const models::ArchSpec& spec,
                              size_t layer) {
  const auto l = static_cast<uint32_t>(layer);
  block.uses_attention = spec.layer_uses_attention(l);
  std::optional<size_t> window;
  std::optional<uint32_t> scheduled;
  if (spec.attention_schedule) scheduled = spec.attention_schedule->window_for(l, spec.max_seq_len);
  if (scheduled) {
    window = *scheduled;
  } else if (spec.gemma) {
    if (!is_gemma_global(*spec.gemma, layer)) window = spec.gemma->sliding_window;
  } else if (!spec.revavo && spec.gpt_oss) {
    if (layer % 2 == 0) window = spec.gpt_oss->sliding_window;
  } else if (spec.revavo) {
    if (is_revavo_sliding(*spec.revavo, layer) && spec.revavo->sliding_window < spec.max_seq_len) {
      window = spec.revavo->sliding_window;
    }
  }
  block.attn.window = window;
  return block.uses_attention;
}

void apply_gemma_block_features(cpu::TransformerBlock& block, const models::ArchSpec& spec) {
  if (!spec.gemma) return;
  const auto& g = *spec.gemma;
  block.attn.scale = 1.0f / std::sqrt(g.query_pre_attn_scalar);
  if (g.gelu_gate) {
    if (auto* s = std::get_if<cpu::SwigluMlp>(&block.mlp.kind)) s->gelu_gate = true;
  }
  const float eps = spec.norm_eps.value_or(1e-5f);
  const bool offset = spec.rmsnorm_offset_one.value_or(false);
  const size_t hidden = spec.hidden_dim;
  if (offset) {
    block.norm1 = cpu::Norm{cpu::RmsNorm::with_eps_offset(hidden, eps)};
    block.norm2 = cpu::Norm{cpu::RmsNorm::with_eps_offset(hidden, eps)};
    if (block.attn.q_norm) {
      block.attn.q_norm = cpu::RmsNorm::with_eps_offset(spec.head_dim, eps);
      block.attn.k_norm = cpu::RmsNorm::with_eps_offset(spec.head_dim, eps);
    }
  }
  if (g.sandwich_norms) {
    auto make = [&] {
      return cpu::Norm{offset ? cpu::RmsNorm::with_eps_offset(hidden, eps)
                              : cpu::RmsNorm::with_eps(hidden, eps)};
    };
    block.post_attn_norm = make();
    block.post_ffn_norm = make();
  }
}

void apply_revavo_block_features(cpu::TransformerBlock& block, const models::ArchSpec& spec,
                                 uint64_t seed) {
  if (!spec.revavo || !spec.revavo->attn_gate) return;
  const bool per_head = *spec.revavo->attn_gate == models::RevavoGate::kPerHead;
  const size_t heads = block.attn.num_heads;
  auto gate = cpu::Linear::init(seed ^ 0x6a6e, spec.hidden_dim,
                                per_head ? heads : heads * block.attn.head_dim);
  gate.no_bias = true;
  cpu::grad::clear(gate.bias);
  block.attn.g_proj = std::move(gate);
  block.attn.gate_per_head = per_head;
  block.attn.cached_gate_logits.reset();
  block.attn.cached_pre_gate.reset();
}

void apply_gpt_oss_block_features(cpu::TransformerBlock& block, bool gpt_oss) {
  if (!gpt_oss) return;
  block.attn.sink = std::vector<float>(block.attn.num_heads, 0.0f);
  block.attn.sink_grad.clear();
}

std::expected<Block, BackendError> build_block(
    const models::ArchSpec& spec, uint64_t seed, uint32_t p, uint64_t ctx,
    const std::shared_ptr<components::SharedSelection>& selection) {
  if (p == 0) return Block{build_embedding(spec, seed)};
  if (p == spec.num_blocks + 1) return Block{build_head(spec, seed)};
  const size_t i = p - 1;
  if (i >= spec.blocks.size()) {
    return std::unexpected(BackendError::io(
        fmt::format("ArchSpec.blocks[{}] missing for protocol block index {}", i, p)));
  }
  const auto& bs = spec.blocks[i];
  const float eps = spec.norm_eps.value_or(1e-5f);
  const size_t kv = spec.num_kv_heads.value_or(spec.num_heads);
  size_t heads = spec.num_heads;
  if (spec.revavo && i < spec.revavo->heads_per_layer.size()) {
    heads = spec.revavo->heads_per_layer[i];
  }
  const uint64_t ls = layer_seed(seed, p);
  std::expected<Block, BackendError> block;
  switch (bs.attention) {
    case AttentionKind::kStandard:
      if (spec.attn_output_gate.value_or(false)) {
        block = build_hybrid(spec, bs, i, kv, eps, ctx);
      } else {
        block = build_transformer(spec, bs, ls, i, heads, kv, eps);
      }
      break;
    case AttentionKind::kGatedDeltaNet:
      block = build_hybrid(spec, bs, i, kv, eps, ctx);
      break;
    case AttentionKind::kMla:
      block = build_mla(spec, bs, ls, i, eps, selection);
      break;
    case AttentionKind::kLearnedSparse:
      return std::unexpected(
          BackendError::unimplemented("learned-sparse attention is a mechanism upgrade (§9.2)"));
    case AttentionKind::kDeepseekV4:
      return std::unexpected(
          BackendError::unimplemented("DeepSeek-V4 layers are loaded, not built"));
  }
  if (!block) return block;
  if (const auto* ve = spec.value_embedding_at_layer(static_cast<uint32_t>(i))) {
    auto* t = std::get_if<cpu::TransformerBlock>(&*block);
    if (t == nullptr) {
      return std::unexpected(BackendError::io(
          fmt::format("value embeddings currently require standard attention at layer {}", i)));
    }
    const uint64_t ve_seed = seed ^ (uint64_t{p} * 0xD1B54A32D192ED03ull);
    auto emb = cpu::ValueEmbedding::build(*ve, ve_seed, spec.vocab_size, spec.hidden_dim, kv,
                                          spec.head_dim);
    if (!emb) return std::unexpected(emb.error());
    t->attn.value_embed = std::move(*emb);
  }
  return block;
}

}  // namespace quorvane::backend::composed

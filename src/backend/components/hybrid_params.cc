#include "backend/components/hybrid_params.h"

#include <fmt/format.h>

#include <cmath>

#include "backend/components/check.h"
#include "wire/wire.h"

namespace quorvane::backend::components {

namespace {

float norm_eps(const models::ArchSpec& spec) { return spec.norm_eps.value_or(1e-5f); }

LinearWeights shape_only(size_t in, size_t out) { return LinearWeights{{}, {}, in, out, false}; }

RawSwiglu swiglu_shape(size_t hidden, size_t inter) {
  return RawSwiglu{shape_only(hidden, inter), shape_only(hidden, inter), shape_only(inter, hidden)};
}

bool same_settings(const cpu::RopeParams& a, const cpu::RopeParams& b) {
  if (a.rotary_dims != b.rotary_dims || a.theta != b.theta ||
      a.position_scale != b.position_scale || a.half_split != b.half_split) {
    return false;
  }
  if (a.yarn.has_value() != b.yarn.has_value()) return false;
  if (!a.yarn) return true;
  return a.yarn->factor == b.yarn->factor &&
         a.yarn->original_max_position_embeddings == b.yarn->original_max_position_embeddings &&
         a.yarn->beta_fast == b.yarn->beta_fast && a.yarn->beta_slow == b.yarn->beta_slow &&
         a.yarn->attention_factor == b.yarn->attention_factor;
}

// The sliding-window decision of a full-attention layer.
std::optional<uint32_t> sliding_window(const models::ArchSpec& spec, size_t layer) {
  const auto L = static_cast<uint32_t>(layer);
  if (spec.attention_schedule) {
    if (auto w = spec.attention_schedule->window_for(L, spec.max_seq_len)) return w;
  }
  if (spec.gemma) {
    const uint32_t p = spec.gemma->sliding_window_pattern;
    if (p >= 2 && (L + 1) % p != 0) return spec.gemma->sliding_window;
    return std::nullopt;
  }
  if (!spec.revavo && spec.gpt_oss) {
    if (L % 2 == 0) return spec.gpt_oss->sliding_window;
    return std::nullopt;
  }
  if (spec.revavo && L < spec.revavo->layer_is_sliding.size() && spec.revavo->layer_is_sliding[L]) {
    return spec.active_sliding_window();
  }
  return std::nullopt;
}

}  // namespace

cpu::RopeParams hybrid_rope_params(const models::ArchSpec& spec, size_t /*layer*/) {
  cpu::RopeParams p;
  const double width = static_cast<double>(spec.head_dim) *
                       static_cast<double>(spec.partial_rotary_factor.value_or(1.0f));
  p.rotary_dims = static_cast<size_t>(std::llround(width)) & ~size_t{1};
  p.theta = spec.rope_theta.value_or(10000.0f);
  const float factor = spec.rope_scaling_factor.value_or(0.0f);
  p.position_scale = factor == 0.0f ? 1.0f : 1.0f / factor;
  if (spec.rope_yarn) {
    p.yarn = cpu::YarnParams{
        spec.rope_yarn->factor, spec.rope_yarn->original_max_position_embeddings,
        spec.rope_yarn->beta_fast, spec.rope_yarn->beta_slow, spec.rope_yarn->attention_factor};
  }
  p.half_split = spec.rope_half_split.value_or(false);
  return p;
}

HybridRopeTables hybrid_rope_tables(const models::ArchSpec& spec, size_t max_positions) {
  HybridRopeTables out;
  std::vector<cpu::RopeParams> seen;
  for (size_t j = 0; j < spec.num_blocks; ++j) {
    const auto params = hybrid_rope_params(spec, j);
    bool found = false;
    for (size_t k = 0; k < seen.size(); ++k) {
      if (same_settings(seen[k], params)) {
        out.index.push_back(k);
        found = true;
        break;
      }
    }
    if (found) continue;
    RopeTable t;
    if (spec.attn_output_gate.value_or(false)) {
      const Rope r = Rope::make(params.rotary_dims, max_positions, params.theta);
      t.cos = *r.cos;
      t.sin = *r.sin;
      t.pairs = r.half;
      t.layout = true;
    } else {
      auto emb = cpu::RotaryEmbedding::build(max_positions, spec.head_dim, params);
      t.cos = std::move(emb.cos);
      t.sin = std::move(emb.sin);
      t.setting_a = static_cast<uint32_t>(emb.rotary_dims);
      t.setting_b = emb.half_split ? 1 : 0;
      t.pairs = emb.rotary_dims / 2;
      t.layout = emb.half_split;
    }
    seen.push_back(params);
    out.index.push_back(out.tables.size());
    out.tables.push_back(std::move(t));
  }
  return out;
}

std::expected<HybridLayerParams, BackendError> hybrid_layer_params_from_block(
    const models::ArchSpec& spec, size_t layer, std::vector<NamedTensor>& tensors,
    const HybridRopeTables& rope) {
  if (layer >= spec.blocks.size() || layer >= rope.index.size() ||
      rope.index[layer] >= rope.tables.size()) {
    return std::unexpected(BackendError::io(
        fmt::format("streamed serve load: layer {} is outside the model's {} blocks", layer,
                    spec.blocks.size())));
  }
  const auto& block = spec.blocks[layer];
  const float eps = norm_eps(spec);
  const size_t hidden = spec.hidden_dim;
  HybridLayerParams out;
  out.input_norm = NormParams{{}, eps, spec.rmsnorm_offset_one.value_or(false)};
  out.post_norm = out.input_norm;
  const bool linear = block.attention == models::AttentionKind::kGatedDeltaNet;
  if (linear) {
    if (!spec.linear_attn)
      return std::unexpected(BackendError::io("hybrid spec without linear_attn"));
    const auto& la = *spec.linear_attn;
    LinearMixerParams m;
    m.num_k_heads = la.num_k_heads;
    m.num_v_heads = la.num_v_heads;
    m.head_k_dim = la.head_k_dim;
    m.head_v_dim = la.head_v_dim;
    m.conv_kernel = la.conv_kernel;
    m.key_dim = m.num_k_heads * m.head_k_dim;
    m.value_dim = m.num_v_heads * m.head_v_dim;
    m.conv_dim = m.value_dim + 2 * m.key_dim;
    m.v_per_k = m.num_k_heads == 0 ? 0 : m.num_v_heads / m.num_k_heads;
    m.in_qkv_in = m.in_z_in = m.in_b_in = m.in_a_in = hidden;
    m.in_qkv_out = m.conv_dim;
    m.in_z_out = m.value_dim;
    m.in_b_out = m.in_a_out = m.num_v_heads;
    m.out_in = m.value_dim;
    m.out_out = hidden;
    m.norm_eps = eps;
    m.norm_offset_one = false;
    out.mixer = std::move(m);
  } else if (block.attention == models::AttentionKind::kStandard) {
    FullAttnParams f;
    f.num_heads = spec.num_heads;
    if (spec.revavo && layer < spec.revavo->heads_per_layer.size()) {
      f.num_heads = spec.revavo->heads_per_layer[layer];
    }
    f.num_kv_heads = spec.num_kv_heads.value_or(spec.num_heads);
    f.head_dim = spec.head_dim;
    f.output_gate = spec.attn_output_gate.value_or(false);
    const size_t qw = f.num_heads * f.head_dim * (f.output_gate ? 2 : 1);
    f.q = shape_only(hidden, qw);
    f.k = shape_only(hidden, f.num_kv_heads * f.head_dim);
    f.v = f.k;
    f.o = shape_only(f.num_heads * f.head_dim, hidden);
    f.q_norm = NormParams{{}, eps, spec.rmsnorm_offset_one.value_or(false)};
    f.k_norm = f.q_norm;
    if (spec.revavo && spec.revavo->attn_gate) {
      if (*spec.revavo->attn_gate == models::RevavoGate::kPerHead) {
        f.attn_gate.assign(f.num_heads, 0.0f);
        f.attn_gate_per_head = true;
      } else {
        f.attn_gate.assign(f.num_heads * f.head_dim, 0.0f);
      }
    }
    if (auto w = sliding_window(spec, layer)) {
      f.sliding = true;
      f.window = *w;
    }
    out.mixer = std::move(f);
  } else {
    return std::unexpected(
        BackendError::io(fmt::format("streamed serve load: unsupported hybrid mixer {} at layer {}",
                                     wire::debug(block.attention), layer)));
  }
  const size_t inter =
      spec.intermediate_size ? size_t{*spec.intermediate_size} : hidden * spec.mlp_ratio;
  if (block.moe) {
    HybridMoeFfn moe;
    const size_t width =
        spec.moe && spec.moe->intermediate_size ? size_t{*spec.moe->intermediate_size} : inter;
    moe.experts.assign(block.moe->num_experts, swiglu_shape(hidden, width));
    moe.experts_per_token = block.moe->experts_per_token;
    if (spec.moe) {
      moe.shared.assign(spec.moe->shared_experts, swiglu_shape(hidden, width));
      moe.routed_scale = spec.moe->routed_scale;
      moe.norm_topk_prob = spec.moe->norm_topk_prob;
      moe.router_scoring = spec.moe->router_scoring;
      moe.num_expert_groups = std::max<uint64_t>(spec.moe->num_expert_groups, 1);
      moe.topk_groups = std::max<uint64_t>(spec.moe->topk_groups, 1);
      moe.router_bias = spec.moe->router_bias;
      moe.shared_expert_gate = spec.moe->shared_expert_gate;
    }
    out.ffn = std::move(moe);
  } else {
    out.ffn = swiglu_shape(hidden, inter);
  }
  const RopeTable& table = rope.tables[rope.index[layer]];
  if (!linear) {
    out.rope_cos = table.cos;
    out.rope_sin = table.sin;
  }
  out.rope_setting_a = table.setting_a;
  out.rope_setting_b = table.setting_b;
  out.rope_pairs = table.pairs;
  out.rope_layout = table.layout;
  Nvfp4AttentionWeights attn;
  bool any = false;
  for (auto [name, slot] :
       {std::pair{"attn.nvfp4.q", &attn.q}, std::pair{"attn.nvfp4.k", &attn.k},
        std::pair{"attn.nvfp4.v", &attn.v}, std::pair{"attn.nvfp4.wo", &attn.wo}}) {
    auto bank = take_nvfp4_bank_named(tensors, name);
    if (!bank) return std::unexpected(bank.error());
    if (*bank) any = true;
    *slot = std::move(*bank);
  }
  if (any) out.nvfp4_attention = std::move(attn);
  auto experts = take_nvfp4_moe(tensors);
  if (!experts) return std::unexpected(experts.error());
  out.nvfp4_experts = std::move(*experts);
  return out;
}

LinearMixerParams linear_mixer_params(const LinearAttnMixer& m) {
  if (m.num_k_heads == 0 || m.num_v_heads < m.num_k_heads) {
    unreachable("gated-delta mixer needs 1 <= num_k_heads <= num_v_heads");
  }
  LinearMixerParams p;
  p.in_qkv = m.in_qkv.weight;
  p.in_qkv_in = m.in_qkv.in_dim;
  p.in_qkv_out = m.in_qkv.out_dim;
  p.in_z = m.in_z.weight;
  p.in_z_in = m.in_z.in_dim;
  p.in_z_out = m.in_z.out_dim;
  p.in_b = m.in_b.weight;
  p.in_b_in = m.in_b.in_dim;
  p.in_b_out = m.in_b.out_dim;
  p.in_a = m.in_a.weight;
  p.in_a_in = m.in_a.in_dim;
  p.in_a_out = m.in_a.out_dim;
  p.out = m.out.weight;
  p.out_in = m.out.in_dim;
  p.out_out = m.out.out_dim;
  p.conv_weight = m.conv.value;
  p.a_log = m.a_log.value;
  p.dt_bias = m.dt_bias.value;
  p.norm_weight = m.norm.gamma;
  p.norm_eps = m.norm.eps;
  p.norm_offset_one = m.norm.offset_one;
  p.num_k_heads = m.num_k_heads;
  p.num_v_heads = m.num_v_heads;
  p.head_k_dim = m.head_k_dim;
  p.head_v_dim = m.head_v_dim;
  p.conv_kernel = m.conv_kernel;
  p.key_dim = m.key_dim();
  p.value_dim = m.value_dim();
  p.conv_dim = m.conv_dim();
  p.v_per_k = m.group();
  return p;
}

LinearWeights full_attn_params(const primitives::Linear& l) {
  return LinearWeights{l.weight, std::vector<float>(l.out_dim, 0.0f), l.in_dim, l.out_dim, true};
}

}  // namespace quorvane::backend::components

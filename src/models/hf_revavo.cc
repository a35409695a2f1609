#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "models/hf_decoders.h"
#include "models/hf_try.h"

namespace quorvane::models {

namespace {
using Json = nlohmann::json;
}  // namespace

HfResult<RevavoRope> revavo_rope(const Json& params, uint32_t head_dim) {
  RevavoRope out;
  HF_TRY(theta, opt_f32(params, "rope_theta"));
  out.theta = theta.value_or(10000.0f);
  HF_TRY(partial, opt_f32(params, "partial_rotary_factor"));
  out.partial_rotary_factor = partial.value_or(1.0f);
  if (!(out.partial_rotary_factor > 0.0f) || out.partial_rotary_factor > 1.0f) {
    return std::unexpected(HfConfigError::bad_value("partial_rotary_factor"));
  }
  float rotated = std::round(out.partial_rotary_factor * static_cast<float>(head_dim));
  if (rotated < 2.0f) {
    return std::unexpected(HfConfigError::bad_value("partial_rotary_factor rotates no head dims"));
  }
  bool yarn = false;
  if (const Json* type = member(params, "rope_type"); type != nullptr && type->is_string()) {
    if (*type == "yarn") {
      yarn = true;
    } else if (*type != "default") {
      return std::unexpected(HfConfigError::bad_value(
          "unsupported rope_type (only `default` and `yarn` are modeled)"));
    }
  }
  if (yarn) {
    YarnSpec y;
    HF_TRY(factor, opt_f32(params, "factor"));
    if (!factor) return std::unexpected(HfConfigError::missing_field("factor"));
    if (!(*factor > 0.0f)) return std::unexpected(HfConfigError::bad_value("factor"));
    y.factor = *factor;
    HF_TRY(attention, opt_f32(params, "attention_factor"));
    y.attention_factor =
        (attention && *attention != 1.0f) ? *attention : 0.1f * std::log(y.factor) + 1.0f;
    HF_TRY(original, opt_u32(params, "original_max_position_embeddings"));
    if (!original) {
      return std::unexpected(HfConfigError::missing_field("original_max_position_embeddings"));
    }
    y.original_max_position_embeddings = *original;
    HF_TRY(fast, opt_f32(params, "beta_fast"));
    HF_TRY(slow, opt_f32(params, "beta_slow"));
    y.beta_fast = fast.value_or(32.0f);
    y.beta_slow = slow.value_or(1.0f);
    out.yarn = y;
  }
  return out;
}

HfResult<ArchSpec> revavo_decoder(const Json& config) {
  HF_TRY(d, parse_core_dims(config));
  const uint32_t n = d.num_hidden_layers;
  const uint32_t heads = d.num_attention_heads;
  HF_TRY(kv_value, opt_u32(config, "num_key_value_heads"));
  HF_TRY(hd, head_dim_or_split(config, d.hidden_size, heads));
  HF_TRY(max_seq, capped_max_pos(config, 8192, 4096));
  HF_TRY(eps, opt_f32(config, "rms_norm_eps"));
  std::optional<bool> tie = opt_bool(config, "tie_word_embeddings");
  if (opt_bool(config, "moe_apply_router_weight_on_input") == true) {
    return std::unexpected(
        HfConfigError::bad_value("moe_apply_router_weight_on_input=true is unsupported"));
  }
  HF_TRY(softcap, opt_f32(config, "moe_router_logit_softcapping"));
  if (softcap && *softcap != 0.0f) {
    return std::unexpected(HfConfigError::bad_value(
        "moe_router_logit_softcapping is unsupported (it would change expert selection)"));
  }
  const Json* rope_params = member(config, "rope_parameters");
  if (rope_params == nullptr)
    return std::unexpected(HfConfigError::missing_field("rope_parameters"));
  const Json* full_block = member(*rope_params, "full_attention");
  HF_TRY(full, revavo_rope(full_block != nullptr ? *full_block : *rope_params, hd));
  RevavoRope sliding = full;
  const Json* swa_block = member(*rope_params, "sliding_attention");
  if (swa_block == nullptr) swa_block = member(config, "swa_rope_parameters");
  if (swa_block != nullptr) {
    HF_TRY(s, revavo_rope(*swa_block, hd));
    if (s.yarn) {
      return std::unexpected(
          HfConfigError::bad_value("YaRN on the sliding_attention rope is unsupported"));
    }
    sliding = s;
  }

  RevavoConfig rc;
  rc.layer_is_sliding.assign(n, false);
  if (const Json* types = member(config, "layer_types"); types != nullptr && types->is_array()) {
    if (types->size() != n) {
      return std::unexpected(HfConfigError::bad_value("layer_types length != num_hidden_layers"));
    }
    for (uint32_t i = 0; i < n; ++i) {
      const Json& t = (*types)[i];
      if (t.is_string() && t == "full_attention") {
        rc.layer_is_sliding[i] = false;
      } else if (t.is_string() && t == "sliding_attention") {
        rc.layer_is_sliding[i] = true;
      } else {
        return std::unexpected(HfConfigError::bad_value("unknown layer_types entry"));
      }
    }
  }

  rc.heads_per_layer.assign(n, heads);
  if (const Json* per = member(config, "num_attention_heads_per_layer");
      per != nullptr && per->is_array()) {
    if (per->size() != n) {
      return std::unexpected(
          HfConfigError::bad_value("num_attention_heads_per_layer length != num_hidden_layers"));
    }
    uint64_t divisor = kv_value ? *kv_value : heads;
    if (divisor <= 1) divisor = 1;
    for (uint32_t i = 0; i < n; ++i) {
      std::optional<uint64_t> v = unsigned_integer((*per)[i]);
      if (!v || *v < 1 || *v > std::numeric_limits<uint32_t>::max() || *v % divisor != 0) {
        return std::unexpected(HfConfigError::bad_value("num_attention_heads_per_layer"));
      }
      rc.heads_per_layer[i] = static_cast<uint32_t>(*v);
    }
  }

  const Json* gating = member(config, "gating");
  if (gating == nullptr) {
    rc.attn_gate = RevavoGate::kPerElement;
  } else if (gating->is_string()) {
    if (*gating == "per-head") {
      rc.attn_gate = RevavoGate::kPerHead;
    } else if (*gating == "per-element") {
      rc.attn_gate = RevavoGate::kPerElement;
    } else {
      return std::unexpected(HfConfigError::bad_value("unknown gating mode"));
    }
  } else if (gating->is_boolean()) {
    if (gating->get<bool>()) rc.attn_gate = RevavoGate::kPerElement;
  } else {
    return std::unexpected(HfConfigError::bad_type("gating"));
  }

  HF_TRY(num_experts, req_u32(config, "num_experts"));
  HF_TRY(moe_inter, expert_width_one_shared(config));
  HF_TRY(per_token, req_u32(config, "num_experts_per_tok"));
  HF_TRY(step_value, opt_u32(config, "decoder_sparse_step"));
  const uint64_t step = std::max<uint32_t>(step_value.value_or(1), 1);
  // Dense layers, marked per layer: entries at or beyond n name no layer.
  std::vector<bool> mlp_only(n, false);
  if (const Json* list = member(config, "mlp_only_layers"); list != nullptr && list->is_array()) {
    for (const Json& e : *list) {
      std::optional<uint64_t> v = unsigned_integer(e);
      if (v && *v < n) mlp_only[*v] = true;
    }
  } else {
    mlp_only[0] = true;
  }
  std::vector<BlockSpec> blocks(n, swiglu_rope_block(AttentionKind::kStandard));
  for (uint32_t i = 0; i < n; ++i) {
    if (num_experts != 0 && !mlp_only[i] && (uint64_t{i} + 1) % step == 0) {
      blocks[i].moe = MoeConfig{num_experts, per_token};
    }
  }
  HF_TRY(window, opt_u32(config, "sliding_window"));
  rc.sliding_window = window.value_or(std::numeric_limits<uint32_t>::max());
  rc.swa_rope_theta = sliding.theta;
  rc.swa_partial_rotary_factor = sliding.partial_rotary_factor;
  bool norm_topk = opt_bool(config, "norm_topk_prob").value_or(true);
  HF_TRY(routed_scale, opt_f32(config, "moe_routed_scaling_factor"));

  ArchSpec a = base_arch("revavo-hf", d, hd, max_seq,
                         {"matmul", "softmax", "rms_norm", "silu", "rope", "moe_router",
                          "sliding_window", "attn_output_gate"});
  a.blocks = std::move(blocks);
  if (kv_value && *kv_value != heads) a.num_kv_heads = kv_value;
  a.rope_theta = full.theta;
  a.norm_eps = eps;
  a.tie_word_embeddings = tie;
  a.qk_norm = true;
  a.rope_half_split = true;
  a.partial_rotary_factor = full.partial_rotary_factor;
  a.rope_yarn = full.yarn;
  a.moe = MoeModelConfig{.intermediate_size = moe_inter,
                         .shared_experts = 1,
                         .norm_topk_prob = norm_topk,
                         .router_scoring = RouterScoring::kSigmoid,
                         .routed_scale = routed_scale.value_or(1.0f),
                         .router_bias = true};
  a.revavo = std::move(rc);
  return a;
}

}  // namespace quorvane::models

#include "models/hf_decoders.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "models/hf_try.h"

namespace quorvane::models {

namespace {
using Json = nlohmann::json;
}  // namespace

HfResult<uint32_t> mla_head_dim(uint32_t nope, uint32_t rope) {
  uint64_t sum = uint64_t{nope} + rope;
  if (sum > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(HfConfigError::bad_value("qk_rope_head_dim"));
  }
  return static_cast<uint32_t>(sum);
}

const Json& text_config_of(const Json& doc) {
  const Json* t = member(doc, "text_config");
  return t != nullptr ? *t : doc;
}

HfResult<DeepseekMoe> deepseek_style_moe(const Json& config) {
  DeepseekMoe out;
  HF_TRY(routed, req_u32(config, "n_routed_experts"));
  HF_TRY(per_token, req_u32(config, "num_experts_per_tok"));
  out.routed_experts = routed;
  out.experts_per_token = per_token;
  const Json* scoring = member(config, "scoring_func");
  bool softmax = scoring != nullptr && scoring->is_string() && *scoring == "softmax";
  out.moe.router_scoring = softmax ? RouterScoring::kSoftmax : RouterScoring::kSigmoid;
  out.moe.router_bias = !softmax;
  HF_TRY(moe_inter, opt_u32(config, "moe_intermediate_size"));
  out.moe.intermediate_size = moe_inter;
  HF_TRY(shared, opt_u32(config, "n_shared_experts"));
  out.moe.shared_experts = shared.value_or(0);
  out.moe.norm_topk_prob = opt_bool(config, "norm_topk_prob").value_or(true);
  HF_TRY(scale, opt_f32(config, "routed_scaling_factor"));
  out.moe.routed_scale = scale.value_or(1.0f);
  HF_TRY(groups, opt_u32(config, "n_group"));
  out.moe.num_expert_groups = groups.value_or(1);
  HF_TRY(topk_groups, opt_u32(config, "topk_group"));
  out.moe.topk_groups = topk_groups.value_or(1);
  HF_TRY(dense, opt_u32(config, "first_k_dense_replace"));
  out.dense_layers = dense.value_or(0);
  out.moe.shared_expert_gate = false;
  return out;
}

HfResult<MlaSpec> parse_mla(const Json& config) {
  HF_TRY(q_lora, opt_u32(config, "q_lora_rank"));
  HF_TRY(kv_lora, req_u32(config, "kv_lora_rank"));
  HF_TRY(nope, req_u32(config, "qk_nope_head_dim"));
  HF_TRY(rope, req_u32(config, "qk_rope_head_dim"));
  HF_TRY(v_head, req_u32(config, "v_head_dim"));
  return MlaSpec{q_lora, kv_lora, nope, rope, v_head};
}

HfResult<ArchSpec> deepseek_style_decoder(const Json& config, std::string_view model_type) {
  HF_TRY(d, parse_core_dims(config));
  HF_TRY(max_seq, capped_max_pos(config, 8192, 2048));
  HF_TRY(eps, opt_f32(config, "rms_norm_eps"));
  HF_TRY(theta, opt_f32(config, "rope_theta"));
  std::optional<bool> tie = opt_bool(config, "tie_word_embeddings");
  HF_TRY(mla, parse_mla(config));
  HF_TRY(moe, deepseek_style_moe(config));
  HF_TRY(head_dim, mla_head_dim(mla.qk_nope_head_dim, mla.qk_rope_head_dim));
  ArchSpec a = base_arch(std::string(model_type) + "-hf", d, head_dim, max_seq,
                         {"matmul", "softmax", "rms_norm", "silu", "rope", "mla", "moe_router"});
  a.blocks = moe_block_stack(d.num_hidden_layers, moe.dense_layers, AttentionKind::kMla,
                             moe.routed_experts, moe.experts_per_token);
  a.rope_theta = theta;
  a.norm_eps = eps;
  a.tie_word_embeddings = tie;
  a.rope_half_split = true;
  a.moe = moe.moe;
  a.mla = mla;
  return a;
}

HfResult<ArchSpec> glm4_moe_decoder(const Json& config) {
  HF_TRY(h, read_gqa_header(config, 8192, 2048));
  HF_TRY(partial, opt_f32(config, "partial_rotary_factor"));
  bool qk_norm = opt_bool(config, "use_qk_norm").value_or(false);
  HF_TRY(moe, deepseek_style_moe(config));
  ArchSpec a =
      gqa_arch("glm4_moe-hf", h, {"matmul", "softmax", "rms_norm", "silu", "rope", "moe_router"});
  a.blocks = moe_block_stack(h.dims.num_hidden_layers, moe.dense_layers, AttentionKind::kStandard,
                             moe.routed_experts, moe.experts_per_token);
  a.partial_rotary_factor = partial;
  if (qk_norm) a.qk_norm = true;
  a.rope_half_split = true;
  a.moe = moe.moe;
  return a;
}

HfResult<ArchSpec> gpt_oss_decoder(const Json& config) {
  HF_TRY(h, read_gqa_header(config, 8192, 2048));
  HF_TRY(experts, req_u32(config, "num_local_experts"));
  HF_TRY(per_token, req_u32(config, "num_experts_per_tok"));
  HF_TRY(window, opt_u32(config, "sliding_window"));
  HF_TRY(limit, opt_f32(config, "swiglu_limit"));
  ArchSpec a = gqa_arch(
      "gpt_oss-hf", h,
      {"matmul", "softmax", "rms_norm", "rope", "moe_router", "attention_sink", "sliding_window"});
  a.blocks =
      moe_block_stack(h.dims.num_hidden_layers, 0, AttentionKind::kStandard, experts, per_token);
  a.rope_half_split = true;
  a.gpt_oss = GptOssConfig{window.value_or(128), 1.702f, limit.value_or(7.0f)};
  a.moe = MoeModelConfig{.intermediate_size = h.dims.intermediate_size,
                         .shared_experts = 0,
                         .norm_topk_prob = true,
                         .router_scoring = RouterScoring::kSoftmax,
                         .routed_scale = 1.0f,
                         .router_bias = true};
  return a;
}

HfResult<ArchSpec> qwen3_5_family_decoder(const Json& tc, uint32_t intermediate_size) {
  HF_TRY(d, parse_core_dims_but_width(tc));
  d.intermediate_size = intermediate_size;
  const uint32_t n = d.num_hidden_layers;
  HF_TRY(kv, gqa_kv_heads(tc, d.num_attention_heads));
  HF_TRY(hd, head_dim_or_split(tc, d.hidden_size, d.num_attention_heads));
  HF_TRY(eps, opt_f32(tc, "rms_norm_eps"));
  std::optional<bool> tie = opt_bool(tc, "tie_word_embeddings");
  HF_TRY(max_seq, capped_max_pos(tc, 262144, 2048));
  const Json* rp = member(tc, "rope_parameters");
  auto rope_source = [&](std::string_view key) -> const Json& {
    if (rp != nullptr && rp->is_object() && rp->contains(key)) return *rp;
    return tc;
  };
  HF_TRY(theta, opt_f32(rope_source("rope_theta"), "rope_theta"));
  HF_TRY(partial, opt_f32(rope_source("partial_rotary_factor"), "partial_rotary_factor"));
  LinearAttnSpec lin;
  HF_TRY(nv, req_u32(tc, "linear_num_value_heads"));
  HF_TRY(nk, req_u32(tc, "linear_num_key_heads"));
  HF_TRY(dk, req_u32(tc, "linear_key_head_dim"));
  HF_TRY(dv, req_u32(tc, "linear_value_head_dim"));
  HF_TRY(ck, req_u32(tc, "linear_conv_kernel_dim"));
  lin = LinearAttnSpec{nv, nk, dk, dv, ck};
  const Json* types = member(tc, "layer_types");
  if (types == nullptr || !types->is_array()) {
    return std::unexpected(HfConfigError::missing_field("layer_types"));
  }
  if (types->size() != n) {
    return std::unexpected(HfConfigError::bad_value("layer_types length != num_hidden_layers"));
  }
  std::vector<BlockSpec> blocks;
  blocks.reserve(n);
  for (const Json& t : *types) {
    if (t.is_string() && t == "linear_attention") {
      blocks.push_back(swiglu_rope_block(AttentionKind::kGatedDeltaNet));
    } else if (t.is_string() && t == "full_attention") {
      blocks.push_back(swiglu_rope_block(AttentionKind::kStandard));
    } else {
      return std::unexpected(HfConfigError::bad_value("unknown layer_types entry"));
    }
  }
  ArchSpec a = base_arch(
      "qwen3_5-text-hf", d, hd, max_seq,
      {"matmul", "softmax", "rms_norm", "silu", "rope", "causal_conv1d", "gated_delta_rule"});
  a.blocks = std::move(blocks);
  a.num_kv_heads = kv;
  a.rope_theta = theta;
  a.norm_eps = eps;
  a.partial_rotary_factor = partial;
  a.tie_word_embeddings = tie;
  a.qk_norm = true;
  a.rope_half_split = true;
  a.attn_output_gate = true;
  a.rmsnorm_offset_one = true;
  a.linear_attn = lin;
  return a;
}

HfResult<ArchSpec> qwen3_5_dense_import(const Json& doc) {
  const Json& tc = text_config_of(doc);
  HF_TRY(inter, req_u32(tc, "intermediate_size"));
  return qwen3_5_family_decoder(tc, inter);
}

HfResult<ArchSpec> qwen3_5_moe_import(const Json& doc) {
  const Json& tc = text_config_of(doc);
  HF_TRY(m, expert_width_one_shared(tc));
  HF_TRY(experts, req_u32(tc, "num_experts"));
  HF_TRY(per_token, req_u32(tc, "num_experts_per_tok"));
  HF_TRY(a, qwen3_5_family_decoder(tc, m));
  a.name = "qwen3_5_moe-text-hf";
  a.intermediate_size.reset();
  for (BlockSpec& b : a.blocks) b.moe = MoeConfig{experts, per_token};
  a.moe = MoeModelConfig{.intermediate_size = m,
                         .shared_experts = 1,
                         .norm_topk_prob = true,
                         .router_scoring = RouterScoring::kSoftmax,
                         .routed_scale = 1.0f,
                         .router_bias = false,
                         .shared_expert_gate = true};
  return a;
}

std::optional<float> linear_rope_scaling(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  const Json* type = member(v, "rope_type");
  if (type == nullptr) type = member(v, "type");
  if (type == nullptr || !type->is_string() || *type != "linear") return std::nullopt;
  const Json* factor = member(v, "factor");
  if (factor == nullptr || !factor->is_number()) return std::nullopt;
  double f = factor->is_number_unsigned()  ? static_cast<double>(factor->get<uint64_t>())
             : factor->is_number_integer() ? static_cast<double>(factor->get<int64_t>())
                                           : factor->get<double>();
  float out = static_cast<float>(f);
  // An out-of-range factor would narrow to an infinity, which no writer
  // or hash of the architecture takes: treat it as no scaling.
  if (!std::isfinite(out)) return std::nullopt;
  return out;
}

HfResult<VisionSpec> gemma3_vision_spec(const Json& doc, const Json& vc) {
  if (!vc.is_object()) return std::unexpected(HfConfigError::missing_field("hidden_size"));
  VisionSpec v;
  HF_TRY(hidden, req_u32(vc, "hidden_size"));
  HF_TRY(image, req_u32(vc, "image_size"));
  HF_TRY(patch, req_u32(vc, "patch_size"));
  HF_TRY(layers, req_u32(vc, "num_hidden_layers"));
  HF_TRY(heads, req_u32(vc, "num_attention_heads"));
  HF_TRY(inter, req_u32(vc, "intermediate_size"));
  HF_TRY(channels, opt_u32(vc, "num_channels"));
  HF_TRY(eps, opt_f32(vc, "layer_norm_eps"));
  v.vision_hidden = hidden;
  v.image_size = image;
  v.patch_size = patch;
  v.vision_layers = layers;
  v.vision_heads = heads;
  v.vision_intermediate = inter;
  v.num_channels = channels.value_or(3);
  v.vision_norm_eps = eps.value_or(1e-6f);
  HF_TRY(mm, opt_u32(doc, "mm_tokens_per_image"));
  v.mm_tokens_per_image = mm.value_or(256);
  HF_TRY(image_tok, req_u32(doc, "image_token_index"));
  HF_TRY(boi, req_u32(doc, "boi_token_index"));
  HF_TRY(eoi, req_u32(doc, "eoi_token_index"));
  v.image_token_id = image_tok;
  v.boi_token_id = boi;
  v.eoi_token_id = eoi;
  v.pan_and_scan = PanAndScan{true, 256, 4, 1.2f};
  return v;
}

HfResult<ArchSpec> gemma3_text_decoder(const Json& doc, std::string_view model_type) {
  const Json& tc = text_config_of(doc);
  CoreDims d;
  HF_TRY(hidden, req_u32(tc, "hidden_size"));
  HF_TRY(n, req_u32(tc, "num_hidden_layers"));
  // This family sets no bound of its own; the block list is still bounded so
  // a hostile count is refused instead of exhausting memory.
  if (n > kMaxLayers) return std::unexpected(HfConfigError::bad_value("num_hidden_layers"));
  HF_TRY(heads, opt_u32(tc, "num_attention_heads"));
  HF_TRY(inter, req_u32(tc, "intermediate_size"));
  HF_TRY(vocab, opt_u32(tc, "vocab_size"));
  HF_TRY(kv, opt_u32(tc, "num_key_value_heads"));
  HF_TRY(hd, opt_u32(tc, "head_dim"));
  HF_TRY(max_seq, capped_max_pos(tc, 8192, 8192));
  HF_TRY(eps, opt_f32(tc, "rms_norm_eps"));
  bool tie = opt_bool(tc, "tie_word_embeddings").value_or(true);
  HF_TRY(theta, opt_f32(tc, "rope_theta"));
  HF_TRY(local_theta, opt_f32(tc, "rope_local_base_freq"));
  HF_TRY(qpas, opt_f32(tc, "query_pre_attn_scalar"));
  HF_TRY(window, opt_u32(tc, "sliding_window"));
  HF_TRY(pattern, opt_u32(tc, "sliding_window_pattern"));
  std::optional<float> scaling;
  if (const Json* rs = member(tc, "rope_scaling")) scaling = linear_rope_scaling(*rs);
  std::optional<VisionSpec> vision;
  if (model_type == "gemma3") {
    if (const Json* vc = member(doc, "vision_config")) {
      HF_TRY(v, gemma3_vision_spec(doc, *vc));
      vision = v;
    }
  }
  d.hidden_size = hidden;
  d.num_hidden_layers = n;
  d.num_attention_heads = heads.value_or(8);
  d.intermediate_size = inter;
  d.vocab_size = vocab.value_or(262208);
  uint32_t head_dim = hd.value_or(256);
  ArchSpec a = base_arch("gemma3-text-hf", d, head_dim, max_seq,
                         {"matmul", "softmax", "rms_norm", "gelu", "rope", "sliding_window"});
  a.blocks.assign(n, swiglu_rope_block(AttentionKind::kStandard));
  uint32_t kv_heads = kv.value_or(4);
  if (kv_heads != d.num_attention_heads) a.num_kv_heads = kv_heads;
  a.rope_theta = theta.value_or(1000000.0f);
  a.norm_eps = eps.value_or(1e-6f);
  a.tie_word_embeddings = tie;
  a.qk_norm = true;
  a.rope_half_split = true;
  a.rmsnorm_offset_one = true;
  a.rope_scaling_factor = scaling;
  GemmaConfig g;
  g.query_pre_attn_scalar = qpas.value_or(static_cast<float>(head_dim));
  g.scale_embeddings = true;
  g.sliding_window = window.value_or(1024);
  g.sliding_window_pattern = pattern.value_or(6);
  g.rope_local_theta = local_theta.value_or(10000.0f);
  g.gelu_gate = true;
  g.sandwich_norms = true;
  a.gemma = g;
  a.vision = vision;
  return a;
}

}  // namespace quorvane::models

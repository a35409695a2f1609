// The family decoders behind arch_spec_from_hf_config (hf_config.h). Each
// reads its keys from `config` (a JSON object; anything else makes every key
// absent) and returns a complete ArchSpec or the first HfConfigError.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <tuple>

#include "models/hf_config.h"

namespace quorvane::models {

// Expert settings shared by the DeepSeek-style families.
struct DeepseekMoe {
  MoeModelConfig moe;
  uint32_t routed_experts = 0;
  uint32_t experts_per_token = 0;
  uint64_t dense_layers = 0;  // "first_k_dense_replace"
};
HfResult<DeepseekMoe> deepseek_style_moe(const nlohmann::json& config);

// "deepseek_v2", "deepseek_v3", "kimi_k2": named after model_type.
HfResult<ArchSpec> deepseek_style_decoder(const nlohmann::json& config,
                                          std::string_view model_type);
HfResult<ArchSpec> glm4_moe_decoder(const nlohmann::json& config);
HfResult<ArchSpec> gpt_oss_decoder(const nlohmann::json& config);
// Hybrid gated-delta / full-attention text model; intermediate_size chosen
// by the caller (dense or expert width).
HfResult<ArchSpec> qwen3_5_family_decoder(const nlohmann::json& text_config,
                                          uint32_t intermediate_size);
// "qwen3_5" / "qwen3_5_text" and "qwen3_5_moe" / "qwen3_5_moe_text" on the
// whole document (the text config is its "text_config" member when present).
HfResult<ArchSpec> qwen3_5_dense_import(const nlohmann::json& doc);
HfResult<ArchSpec> qwen3_5_moe_import(const nlohmann::json& doc);
HfResult<ArchSpec> gemma3_text_decoder(const nlohmann::json& doc, std::string_view model_type);
HfResult<VisionSpec> gemma3_vision_spec(const nlohmann::json& doc,
                                        const nlohmann::json& vision_config);
// The value of "rope_scaling" when it asks for linear scaling.
std::optional<float> linear_rope_scaling(const nlohmann::json& rope_scaling);

// Revavo: mixed full / sliding attention with per-layer heads and gates.
struct RevavoRope {
  float theta = 0;
  float partial_rotary_factor = 0;
  std::optional<YarnSpec> yarn;
};
HfResult<RevavoRope> revavo_rope(const nlohmann::json& params, uint32_t head_dim);
HfResult<ArchSpec> revavo_decoder(const nlohmann::json& config);

HfResult<ArchSpec> deepseek_v4_decoder(const nlohmann::json& config);
HfResult<DsaSpec> parse_dsa(const nlohmann::json& config, uint32_t num_layers);
HfResult<ArchSpec> glm_moe_dsa_decoder(const nlohmann::json& config);

// "q_lora_rank" (optional), "kv_lora_rank", "qk_nope_head_dim",
// "qk_rope_head_dim", "v_head_dim", read in that order.
HfResult<MlaSpec> parse_mla(const nlohmann::json& config);
// qk_nope_head_dim + qk_rope_head_dim; a sum beyond 32 bits is refused
// (BadValue "qk_rope_head_dim") rather than wrapped.
HfResult<uint32_t> mla_head_dim(uint32_t nope, uint32_t rope);

// The member "text_config" when the document has it (of any type), else the
// document itself.
const nlohmann::json& text_config_of(const nlohmann::json& doc);

}  // namespace quorvane::models

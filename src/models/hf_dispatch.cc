#include <limits>
#include <nlohmann/json.hpp>

#include "models/hf_config.h"
#include "models/hf_decoders.h"
#include "models/hf_try.h"

namespace quorvane::models {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kGpt2Why =
    "use the native nanogpt presets; GPT-2 fused-c_attn/Conv1D import is a follow-up";
constexpr std::string_view kGemma2Why =
    "Gemma-2 needs attention + final logit softcapping; use Gemma-3 (which dropped softcap for "
    "qk-norm) \u2014 its mechanisms are supported";
constexpr std::string_view kUnrecognisedWhy = "unrecognized architecture";

HfResult<ActivationKind> dense_activation(const Json& config) {
  const Json* act = member(config, "hidden_act");
  if (act == nullptr || !act->is_string()) return ActivationKind::kSwiglu;
  const auto& s = act->get_ref<const std::string&>();
  if (s == "silu" || s == "swish") return ActivationKind::kSwiglu;
  if (s == "gelu" || s == "gelu_new" || s == "gelu_pytorch_tanh") return ActivationKind::kGelu;
  return std::unexpected(HfConfigError::bad_value("unsupported hidden_act"));
}

// "llama", "mistral", "qwen2", "qwen3".
HfResult<ArchSpec> dense_decoder(const Json& config, const std::string& model_type) {
  // No cap on the context length here: the model's own is kept.
  HF_TRY(h, read_gqa_header(config, std::numeric_limits<uint32_t>::max(), 2048));
  HF_TRY(activation, dense_activation(config));
  ArchSpec a = gqa_arch(model_type + "-hf", h, {"matmul", "softmax", "rms_norm", "silu", "rope"});
  BlockSpec block = swiglu_rope_block(AttentionKind::kStandard);
  block.activation = activation;
  a.blocks.assign(h.dims.num_hidden_layers, block);
  if (model_type == "qwen3") a.qk_norm = true;
  a.rope_half_split = true;
  return a;
}

}  // namespace

HfResult<ArchSpec> arch_spec_from_hf_config(const Json& config) {
  const Json* mt = member(config, "model_type");
  if (mt == nullptr || !mt->is_string()) {
    return std::unexpected(HfConfigError::missing_field("model_type"));
  }
  const std::string& t = mt->get_ref<const std::string&>();
  if (t == "llama" || t == "mistral" || t == "qwen2" || t == "qwen3") {
    return dense_decoder(config, t);
  }
  if (t == "deepseek_v2" || t == "deepseek_v3" || t == "kimi_k2") {
    return deepseek_style_decoder(config, t);
  }
  if (t == "glm4_moe") return glm4_moe_decoder(config);
  if (t == "gpt_oss") return gpt_oss_decoder(config);
  if (t == "qwen3_5" || t == "qwen3_5_text") return qwen3_5_dense_import(config);
  if (t == "qwen3_5_moe" || t == "qwen3_5_moe_text") return qwen3_5_moe_import(config);
  if (t == "gemma3" || t == "gemma3_text") return gemma3_text_decoder(config, t);
  if (t == "revavo") return revavo_decoder(config);
  if (t == "deepseek_v4") return deepseek_v4_decoder(config);
  if (t == "glm_moe_dsa") return glm_moe_dsa_decoder(config);
  if (t == "gpt2") return std::unexpected(HfConfigError::unsupported(t, kGpt2Why));
  if (t == "gemma2") return std::unexpected(HfConfigError::unsupported(t, kGemma2Why));
  return std::unexpected(HfConfigError::unsupported(t, kUnrecognisedWhy));
}

}  // namespace quorvane::models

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
  HF_TRY(d, parse_core_dims(config));
  HF_TRY(kv, opt_u32(config, "num_key_value_heads"));
  HF_TRY(hd, head_dim_or_split(config, d.hidden_size, d.num_attention_heads));
  HF_TRY(max_pos, opt_u32(config, "max_position_embeddings"));
  HF_TRY(eps, opt_f32(config, "rms_norm_eps"));
  HF_TRY(theta, opt_f32(config, "rope_theta"));
  std::optional<bool> tie = opt_bool(config, "tie_word_embeddings");
  HF_TRY(activation, dense_activation(config));
  ArchSpec a;
  a.name = model_type + "-hf";
  a.num_blocks = d.num_hidden_layers;
  a.hidden_dim = d.hidden_size;
  a.num_heads = d.num_attention_heads;
  a.head_dim = hd;
  a.mlp_ratio = mlp_ratio_of(d.intermediate_size, d.hidden_size);
  a.vocab_size = d.vocab_size;
  a.max_seq_len = max_pos.value_or(2048);
  BlockSpec block;
  block.attention = AttentionKind::kStandard;
  block.norm = NormKind::kRmsNorm;
  block.activation = activation;
  block.positional = PositionalKind::kRope;
  a.blocks.assign(d.num_hidden_layers, block);
  a.required_kernels = {"matmul", "softmax", "rms_norm", "silu", "rope"};
  if (kv && *kv != d.num_attention_heads) a.num_kv_heads = kv;
  a.rope_theta = theta;
  a.norm_eps = eps;
  a.intermediate_size = d.intermediate_size;
  a.tie_word_embeddings = tie;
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

#include "models/hf_config.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "models/hf_try.h"

namespace quorvane::models {

std::string HfConfigError::message() const {
  switch (kind) {
    case HfConfigErrorKind::kMissingField:
      return "config.json missing required field `" + std::string(text) + "`";
    case HfConfigErrorKind::kBadType:
      return "config.json field `" + std::string(text) + "` has an unexpected type";
    case HfConfigErrorKind::kUnsupported:
      return "unsupported model_type `" + model_type + "`: " + std::string(text);
    case HfConfigErrorKind::kBadValue:
      return "unsupported or invalid config value: " + std::string(text);
  }
  return {};
}

std::string HfConfigError::debug() const {
  auto quoted = [](std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  switch (kind) {
    case HfConfigErrorKind::kMissingField:
      return "MissingField(" + quoted(text) + ")";
    case HfConfigErrorKind::kBadType:
      return "BadType(" + quoted(text) + ")";
    case HfConfigErrorKind::kUnsupported:
      return "Unsupported { model_type: " + quoted(model_type) + ", why: " + quoted(text) + " }";
    case HfConfigErrorKind::kBadValue:
      return "BadValue(" + quoted(text) + ")";
  }
  return {};
}

const nlohmann::json* member(const nlohmann::json& config, std::string_view key) {
  if (!config.is_object()) return nullptr;
  auto it = config.find(key);
  if (it == config.end()) return nullptr;
  return &*it;
}

namespace {

// A value that is present and not null.
const nlohmann::json* value_of(const nlohmann::json& config, std::string_view key) {
  const nlohmann::json* v = member(config, key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

}  // namespace

std::optional<uint64_t> unsigned_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) {
    return static_cast<uint64_t>(value.get<int64_t>());
  }
  return std::nullopt;
}

HfResult<std::optional<uint32_t>> opt_u32(const nlohmann::json& config, std::string_view key) {
  const nlohmann::json* v = value_of(config, key);
  if (v == nullptr) return std::optional<uint32_t>{};
  std::optional<uint64_t> n = unsigned_integer(*v);
  if (!n) return std::unexpected(HfConfigError::bad_type(key));
  if (*n > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(HfConfigError::bad_value(key));
  }
  return std::optional<uint32_t>{static_cast<uint32_t>(*n)};
}

HfResult<uint32_t> req_u32(const nlohmann::json& config, std::string_view key) {
  auto v = opt_u32(config, key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(HfConfigError::missing_field(key));
  return **v;
}

HfResult<std::optional<float>> opt_f32(const nlohmann::json& config, std::string_view key) {
  const nlohmann::json* v = value_of(config, key);
  if (v == nullptr) return std::optional<float>{};
  if (!v->is_number()) return std::unexpected(HfConfigError::bad_type(key));
  double d = 0;
  if (v->is_number_unsigned()) {
    d = static_cast<double>(v->get<uint64_t>());
  } else if (v->is_number_integer()) {
    d = static_cast<double>(v->get<int64_t>());
  } else {
    d = v->get<double>();
  }
  if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    return std::unexpected(HfConfigError::bad_value(key));
  }
  return std::optional<float>{static_cast<float>(d)};
}

std::optional<bool> opt_bool(const nlohmann::json& config, std::string_view key) {
  const nlohmann::json* v = member(config, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

namespace {

HfResult<CoreDims> read_core_dims(const nlohmann::json& config, bool with_intermediate) {
  CoreDims d;
  auto n = req_u32(config, "num_hidden_layers");
  if (!n) return std::unexpected(n.error());
  if (*n < 1 || *n > kHfMaxLayers) {
    return std::unexpected(HfConfigError::bad_value("num_hidden_layers"));
  }
  d.num_hidden_layers = *n;
  struct Key {
    std::string_view name;
    uint32_t CoreDims::*field;
  };
  static constexpr Key kKeys[] = {{"hidden_size", &CoreDims::hidden_size},
                                  {"num_attention_heads", &CoreDims::num_attention_heads},
                                  {"intermediate_size", &CoreDims::intermediate_size},
                                  {"vocab_size", &CoreDims::vocab_size}};
  for (const Key& k : kKeys) {
    if (!with_intermediate && k.field == &CoreDims::intermediate_size) continue;
    auto v = req_u32(config, k.name);
    if (!v) return std::unexpected(v.error());
    d.*(k.field) = *v;
  }
  return d;
}

}  // namespace

HfResult<CoreDims> parse_core_dims(const nlohmann::json& config) {
  return read_core_dims(config, /*with_intermediate=*/true);
}

HfResult<CoreDims> parse_core_dims_but_width(const nlohmann::json& config) {
  return read_core_dims(config, /*with_intermediate=*/false);
}

HfResult<uint32_t> head_dim_or_split(const nlohmann::json& config, uint32_t hidden_size,
                                     uint32_t num_heads) {
  auto hd = opt_u32(config, "head_dim");
  if (!hd) return std::unexpected(hd.error());
  if (*hd) return **hd;
  if (num_heads == 0) return std::unexpected(HfConfigError::bad_type("num_attention_heads"));
  if (hidden_size % num_heads != 0) {
    return std::unexpected(
        HfConfigError::bad_value("hidden_size not divisible by num_attention_heads"));
  }
  return hidden_size / num_heads;
}

HfResult<std::optional<uint32_t>> gqa_kv_heads(const nlohmann::json& config, uint32_t num_heads) {
  auto kv = opt_u32(config, "num_key_value_heads");
  if (!kv) return std::unexpected(kv.error());
  if (*kv && **kv != num_heads) return *kv;
  return std::optional<uint32_t>{};
}

HfResult<uint32_t> capped_max_pos(const nlohmann::json& config, uint32_t cap, uint32_t fallback) {
  HF_TRY(v, opt_u32(config, "max_position_embeddings"));
  return v ? std::min(*v, cap) : fallback;
}

HfResult<uint32_t> expert_width_one_shared(const nlohmann::json& config) {
  HF_TRY(width, req_u32(config, "moe_intermediate_size"));
  HF_TRY(shared, opt_u32(config, "shared_expert_intermediate_size"));
  if (shared && *shared != width) {
    return std::unexpected(HfConfigError::bad_value(
        "shared_expert_intermediate_size != moe_intermediate_size is unsupported"));
  }
  return width;
}

BlockSpec swiglu_rope_block(AttentionKind attention) {
  BlockSpec b;
  b.attention = attention;
  b.norm = NormKind::kRmsNorm;
  b.activation = ActivationKind::kSwiglu;
  b.positional = PositionalKind::kRope;
  return b;
}

std::vector<BlockSpec> moe_block_stack(uint32_t num_layers, uint64_t dense_prefix,
                                       AttentionKind attention, uint32_t num_experts,
                                       uint32_t experts_per_token) {
  std::vector<BlockSpec> blocks(num_layers, swiglu_rope_block(attention));
  for (uint32_t i = 0; i < num_layers; ++i) {
    if (i >= dense_prefix) blocks[i].moe = MoeConfig{num_experts, experts_per_token};
  }
  return blocks;
}

uint32_t mlp_ratio_of(uint32_t intermediate, uint32_t hidden) {
  if (hidden != 0 && intermediate % hidden == 0) return intermediate / hidden;
  return 4;
}

ArchSpec base_arch(std::string name, const CoreDims& d, uint32_t head_dim, uint32_t max_seq,
                   std::vector<std::string> kernels) {
  ArchSpec a;
  a.name = std::move(name);
  a.num_blocks = d.num_hidden_layers;
  a.hidden_dim = d.hidden_size;
  a.num_heads = d.num_attention_heads;
  a.head_dim = head_dim;
  a.mlp_ratio = mlp_ratio_of(d.intermediate_size, d.hidden_size);
  a.vocab_size = d.vocab_size;
  a.max_seq_len = max_seq;
  a.required_kernels = std::move(kernels);
  a.intermediate_size = d.intermediate_size;
  return a;
}

HfResult<GqaHeader> read_gqa_header(const nlohmann::json& config, uint32_t max_seq_cap,
                                    uint32_t max_seq_fallback) {
  GqaHeader h;
  HF_TRY(d, parse_core_dims(config));
  HF_TRY(kv, gqa_kv_heads(config, d.num_attention_heads));
  HF_TRY(hd, head_dim_or_split(config, d.hidden_size, d.num_attention_heads));
  HF_TRY(max_seq, capped_max_pos(config, max_seq_cap, max_seq_fallback));
  HF_TRY(eps, opt_f32(config, "rms_norm_eps"));
  HF_TRY(theta, opt_f32(config, "rope_theta"));
  h.dims = d;
  h.kv_heads = kv;
  h.head_dim = hd;
  h.max_seq = max_seq;
  h.norm_eps = eps;
  h.rope_theta = theta;
  h.tie_word_embeddings = opt_bool(config, "tie_word_embeddings");
  return h;
}

ArchSpec gqa_arch(std::string name, const GqaHeader& h, std::vector<std::string> kernels) {
  ArchSpec a = base_arch(std::move(name), h.dims, h.head_dim, h.max_seq, std::move(kernels));
  a.num_kv_heads = h.kv_heads;
  a.rope_theta = h.rope_theta;
  a.norm_eps = h.norm_eps;
  a.tie_word_embeddings = h.tie_word_embeddings;
  return a;
}

}  // namespace quorvane::models

#include "models/hf_config.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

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

HfResult<std::optional<uint32_t>> opt_u32(const nlohmann::json& config, std::string_view key) {
  const nlohmann::json* v = value_of(config, key);
  if (v == nullptr) return std::optional<uint32_t>{};
  uint64_t n = 0;
  if (v->is_number_unsigned()) {
    n = v->get<uint64_t>();
  } else if (v->is_number_integer() && v->get<int64_t>() >= 0) {
    n = static_cast<uint64_t>(v->get<int64_t>());
  } else {
    return std::unexpected(HfConfigError::bad_type(key));
  }
  if (n > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(HfConfigError::bad_value(key));
  }
  return std::optional<uint32_t>{static_cast<uint32_t>(n)};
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

HfResult<CoreDims> parse_core_dims(const nlohmann::json& config) {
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
    auto v = req_u32(config, k.name);
    if (!v) return std::unexpected(v.error());
    d.*(k.field) = *v;
  }
  return d;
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

std::vector<BlockSpec> moe_block_stack(uint32_t num_layers, uint64_t dense_prefix,
                                       AttentionKind attention, uint32_t num_experts,
                                       uint32_t experts_per_token) {
  std::vector<BlockSpec> blocks(num_layers);
  for (uint32_t i = 0; i < num_layers; ++i) {
    BlockSpec& b = blocks[i];
    b.attention = attention;
    b.norm = NormKind::kRmsNorm;
    b.activation = ActivationKind::kSwiglu;
    b.positional = PositionalKind::kRope;
    if (i >= dense_prefix) b.moe = MoeConfig{num_experts, experts_per_token};
  }
  return blocks;
}

uint32_t mlp_ratio_of(uint32_t intermediate, uint32_t hidden) {
  if (hidden != 0 && intermediate % hidden == 0) return intermediate / hidden;
  return 4;
}

}  // namespace quorvane::models

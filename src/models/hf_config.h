// Import of a Hugging Face `config.json` into an ArchSpec.
//
// The document is a parsed nlohmann::json value (numbers keep apart
// non-negative integers, negative integers and floats). Every decoder reads
// keys from one object with the field readers below, stops at the first
// error, and returns either a complete ArchSpec or an HfConfigError; nothing
// is logged and the document is only read. Keys the import does not know are
// ignored. When the text holds a key twice, the parsed value (and so the
// import) sees the last one, as the Hugging Face loaders do.
//
//   auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
//   auto arch = arch_spec_from_hf_config(doc);   // expected<ArchSpec, HfConfigError>
//   if (!arch) show(arch.error().text());
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/arch_spec.h"

namespace quorvane::models {

enum class HfConfigErrorKind : uint8_t { kMissingField, kBadType, kUnsupported, kBadValue };

// Every payload but `model_type` is a compile-time text (a key or a fixed
// message); only the model_type of an Unsupported refusal echoes the document.
struct HfConfigError {
  HfConfigErrorKind kind = HfConfigErrorKind::kMissingField;
  std::string_view text;   // the key, the fixed message, or the why of Unsupported
  std::string model_type;  // Unsupported only

  static HfConfigError missing_field(std::string_view key) {
    return {HfConfigErrorKind::kMissingField, key, {}};
  }
  static HfConfigError bad_type(std::string_view key) {
    return {HfConfigErrorKind::kBadType, key, {}};
  }
  static HfConfigError bad_value(std::string_view text) {
    return {HfConfigErrorKind::kBadValue, text, {}};
  }
  static HfConfigError unsupported(std::string model_type, std::string_view why) {
    return {HfConfigErrorKind::kUnsupported, why, std::move(model_type)};
  }

  // "config.json missing required field `k`", "config.json field `k` has an
  // unexpected type", "unsupported model_type `m`: why",
  // "unsupported or invalid config value: text".
  std::string message() const;
  // MissingField("k"), BadType("k"), Unsupported { model_type: "m", why: "w" },
  // BadValue("t").
  std::string debug() const;
  bool operator==(const HfConfigError&) const = default;
};

template <class T>
using HfResult = std::expected<T, HfConfigError>;

// Field readers. A config that is not an object makes every key absent.
// opt_u32: absent/null -> none; integer 0..2^32-1 -> value; larger integer ->
// BadValue(key); anything else (negative, float, string...) -> BadType(key).
HfResult<std::optional<uint32_t>> opt_u32(const nlohmann::json& config, std::string_view key);
// opt_u32, with absent/null -> MissingField(key).
HfResult<uint32_t> req_u32(const nlohmann::json& config, std::string_view key);
// Any number, when finite and within the 32-bit float range, rounded to the
// nearest float; out of range -> BadValue(key); not a number -> BadType(key).
HfResult<std::optional<float>> opt_f32(const nlohmann::json& config, std::string_view key);

// Reads a JSON boolean; any other value, or no key, is none.
std::optional<bool> opt_bool(const nlohmann::json& config, std::string_view key);
// The member `key`, or null when config is not an object or lacks it.
const nlohmann::json* member(const nlohmann::json& config, std::string_view key);
// The value of a JSON integer that is not negative; none for any other value
// (negative, float, string, null...).
std::optional<uint64_t> unsigned_integer(const nlohmann::json& value);

struct CoreDims {
  uint32_t hidden_size = 0;
  uint32_t num_hidden_layers = 0;
  uint32_t num_attention_heads = 0;
  uint32_t intermediate_size = 0;
  uint32_t vocab_size = 0;
};

// The most layers the decoders accept where their format sets a bound.
inline constexpr uint32_t kHfMaxLayers = 4096;

// num_hidden_layers (1..4096), hidden_size, num_attention_heads,
// intermediate_size, vocab_size, in that order.
HfResult<CoreDims> parse_core_dims(const nlohmann::json& config);
// The same without "intermediate_size", for the families whose dense width
// comes from elsewhere: intermediate_size is left 0 for the caller to set.
HfResult<CoreDims> parse_core_dims_but_width(const nlohmann::json& config);
// "head_dim" when given; otherwise hidden_size / num_heads, which must divide.
HfResult<uint32_t> head_dim_or_split(const nlohmann::json& config, uint32_t hidden_size,
                                     uint32_t num_heads);
// "num_key_value_heads" when given and different from num_heads.
HfResult<std::optional<uint32_t>> gqa_kv_heads(const nlohmann::json& config, uint32_t num_heads);
// "max_position_embeddings" capped at `cap`; `fallback` when absent or null.
HfResult<uint32_t> capped_max_pos(const nlohmann::json& config, uint32_t cap, uint32_t fallback);
// "moe_intermediate_size", for the families whose one shared expert has the
// routed experts' width: a "shared_expert_intermediate_size" that differs is
// refused (BadValue).
HfResult<uint32_t> expert_width_one_shared(const nlohmann::json& config);

// A rope/rms_norm/swiglu block with the given attention and no experts.
BlockSpec swiglu_rope_block(AttentionKind attention);
// num_layers rope/rms_norm/swiglu blocks; layers from dense_prefix on carry
// the expert settings.
std::vector<BlockSpec> moe_block_stack(uint32_t num_layers, uint64_t dense_prefix,
                                       AttentionKind attention, uint32_t num_experts,
                                       uint32_t experts_per_token);
// intermediate / hidden when hidden is not 0 and divides it, else 4.
uint32_t mlp_ratio_of(uint32_t intermediate, uint32_t hidden);
// An ArchSpec named `name` holding the dimensions of d (num_blocks,
// hidden_dim, num_heads, vocab_size, intermediate_size and the mlp_ratio of
// the latter two), head_dim, max_seq_len and the kernels; no blocks yet.
ArchSpec base_arch(std::string name, const CoreDims& d, uint32_t head_dim, uint32_t max_seq,
                   std::vector<std::string> kernels);

// What the grouped-query-attention decoders read first, in this order: the
// core dimensions, "num_key_value_heads" (gqa_kv_heads), the head width
// (head_dim_or_split), "max_position_embeddings" (capped_max_pos),
// "rms_norm_eps", "rope_theta", "tie_word_embeddings".
struct GqaHeader {
  CoreDims dims;
  std::optional<uint32_t> kv_heads;
  uint32_t head_dim = 0;
  uint32_t max_seq = 0;
  std::optional<float> norm_eps;
  std::optional<float> rope_theta;
  std::optional<bool> tie_word_embeddings;
};
HfResult<GqaHeader> read_gqa_header(const nlohmann::json& config, uint32_t max_seq_cap,
                                    uint32_t max_seq_fallback);
// base_arch of the header, with its num_kv_heads, rope_theta, norm_eps and
// tie_word_embeddings.
ArchSpec gqa_arch(std::string name, const GqaHeader& h, std::vector<std::string> kernels);

// The one entry: dispatches on "model_type".
HfResult<ArchSpec> arch_spec_from_hf_config(const nlohmann::json& config);

}  // namespace quorvane::models

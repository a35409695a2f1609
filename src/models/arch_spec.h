// ArchSpec: the system's one description of a model architecture — core
// dimensions, one BlockSpec per layer, the kernels a node must advertise, and
// the optional settings only some families use. A plain value: copies are
// deep and equality compares every field (floats by value, so a record
// holding a NaN is unequal to its own copy).
//
// Its JSON form is the one text form of an architecture (catalog entries,
// durable coordinator records, serving artifacts, model references). Writers
// emit all 37 keys in declaration order, absent values as null; readers take
// keys in any order, skip unknown keys, refuse duplicates and name the first
// missing required key. Floats must be finite on both sides of that boundary.
//
//   auto arch = ArchSpec::from_json(text);             // expected<ArchSpec, wire::Error>
//   std::string compact = *arch->to_json();            // expected<string, ArchError>
//   std::string id = *arch->arch_hash();               // "sha256:<64 hex digits>"
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/arch_error.h"
#include "models/embedding_config.h"
#include "models/gemma_config.h"
#include "models/kinds.h"
#include "models/latent_attention.h"
#include "models/moe_config.h"
#include "models/position_config.h"
#include "models/revavo_config.h"
#include "models/source_family.h"
#include "models/towers.h"
#include "models/v4_spec.h"
#include "protocol/model_ref.h"
#include "wire/error.h"
#include "wire/record.h"

namespace quorvane::models {

// The most layers (`num_blocks`, entries of `blocks`) any operation that
// sizes or allocates per layer accepts; see check_layer_counts.
inline constexpr uint32_t kMaxLayers = 65536;

// One layer. In JSON `moe` may be missing or null; in the array form it may
// be left off (4 or 5 elements).
struct BlockSpec {
  AttentionKind attention = AttentionKind::kStandard;
  NormKind norm = NormKind::kLayerNorm;
  ActivationKind activation = ActivationKind::kGelu;
  PositionalKind positional = PositionalKind::kLearned;
  std::optional<MoeConfig> moe;

  static constexpr std::string_view kName = "BlockSpec";
  static constexpr auto kFields = wire::fields(wire::field("attention", &BlockSpec::attention),
                                               wire::field("norm", &BlockSpec::norm),
                                               wire::field("activation", &BlockSpec::activation),
                                               wire::field("positional", &BlockSpec::positional),
                                               wire::field("moe", &BlockSpec::moe, wire::kDefault));
  bool operator==(const BlockSpec&) const = default;
};

struct ArchSpec {
  // Fields 0-10 are required in JSON; 11-36 are optional (missing or null
  // reads as absent). The order is binding: it is the order of the JSON
  // writers, of the array form and of the hashed binary form.
  std::string name;
  std::string tokenizer;
  uint32_t num_blocks = 0;
  uint32_t hidden_dim = 0;
  uint32_t num_heads = 0;
  uint32_t head_dim = 0;
  uint32_t mlp_ratio = 0;
  uint32_t vocab_size = 0;
  uint32_t max_seq_len = 0;
  std::vector<BlockSpec> blocks;
  std::vector<std::string> required_kernels;
  std::optional<uint32_t> num_kv_heads;
  std::optional<float> rope_theta;
  std::optional<float> norm_eps;
  std::optional<uint32_t> intermediate_size;
  std::optional<bool> tie_word_embeddings;
  std::optional<bool> qk_norm;
  std::optional<bool> rope_half_split;
  std::optional<LinearAttnSpec> linear_attn;
  std::optional<bool> attn_output_gate;
  std::optional<float> partial_rotary_factor;
  std::optional<bool> rmsnorm_offset_one;
  std::optional<MoeModelConfig> moe;
  std::optional<GemmaConfig> gemma;
  std::optional<GptOssConfig> gpt_oss;
  std::optional<MlaSpec> mla;
  std::optional<VisionSpec> vision;
  std::optional<float> rope_scaling_factor;
  std::optional<AudioSpec> audio;
  std::optional<V4Spec> v4;
  std::optional<YarnSpec> rope_yarn;
  std::optional<RevavoConfig> revavo;
  std::optional<AttentionSchedule> attention_schedule;
  std::optional<LogitTransform> logit_transform;
  std::optional<EmbeddingAugment> embedding_augment;
  std::optional<ValueEmbeddingConfig> value_embeddings;
  std::optional<DsaSpec> dsa;

  // Read from any JSON, an overflowing float is refused, not made infinite.
  static constexpr bool kFiniteFloats = true;
  static constexpr std::string_view kName = "ArchSpec";
  static constexpr auto kFields = wire::fields(
      wire::field("name", &ArchSpec::name), wire::field("tokenizer", &ArchSpec::tokenizer),
      wire::field("num_blocks", &ArchSpec::num_blocks),
      wire::field("hidden_dim", &ArchSpec::hidden_dim),
      wire::field("num_heads", &ArchSpec::num_heads), wire::field("head_dim", &ArchSpec::head_dim),
      wire::field("mlp_ratio", &ArchSpec::mlp_ratio),
      wire::field("vocab_size", &ArchSpec::vocab_size),
      wire::field("max_seq_len", &ArchSpec::max_seq_len), wire::field("blocks", &ArchSpec::blocks),
      wire::field("required_kernels", &ArchSpec::required_kernels),
      wire::field("num_kv_heads", &ArchSpec::num_kv_heads),
      wire::field("rope_theta", &ArchSpec::rope_theta),
      wire::field("norm_eps", &ArchSpec::norm_eps),
      wire::field("intermediate_size", &ArchSpec::intermediate_size),
      wire::field("tie_word_embeddings", &ArchSpec::tie_word_embeddings),
      wire::field("qk_norm", &ArchSpec::qk_norm),
      wire::field("rope_half_split", &ArchSpec::rope_half_split),
      wire::field("linear_attn", &ArchSpec::linear_attn),
      wire::field("attn_output_gate", &ArchSpec::attn_output_gate),
      wire::field("partial_rotary_factor", &ArchSpec::partial_rotary_factor),
      wire::field("rmsnorm_offset_one", &ArchSpec::rmsnorm_offset_one),
      wire::field("moe", &ArchSpec::moe), wire::field("gemma", &ArchSpec::gemma),
      wire::field("gpt_oss", &ArchSpec::gpt_oss), wire::field("mla", &ArchSpec::mla),
      wire::field("vision", &ArchSpec::vision),
      wire::field("rope_scaling_factor", &ArchSpec::rope_scaling_factor),
      wire::field("audio", &ArchSpec::audio), wire::field("v4", &ArchSpec::v4),
      wire::field("rope_yarn", &ArchSpec::rope_yarn), wire::field("revavo", &ArchSpec::revavo),
      wire::field("attention_schedule", &ArchSpec::attention_schedule),
      wire::field("logit_transform", &ArchSpec::logit_transform),
      wire::field("embedding_augment", &ArchSpec::embedding_augment),
      wire::field("value_embeddings", &ArchSpec::value_embeddings),
      wire::field("dsa", &ArchSpec::dsa));
  bool operator==(const ArchSpec&) const = default;

  // ---- JSON (arch_spec.cc)

  // Reads JSON text. Errors carry line and column. A number that overflows
  // a 32-bit float field is refused rather than read as an infinity.
  static std::expected<ArchSpec, wire::Error> from_json(std::string_view text);
  // Reads an already parsed value by the same rules (a repeated key cannot
  // be seen there); errors carry no position.
  static std::expected<ArchSpec, wire::Error> from_json_value(const nlohmann::json& value);
  // Compact and indented (two spaces) JSON. A NaN or infinite float is
  // refused (kNotSerialisable) rather than written as a null no reader takes.
  std::expected<std::string, ArchError> to_json() const;
  std::expected<std::string, ArchError> to_json_pretty() const;

  // ---- identity (arch_hash.cc)

  // The bytes the hash covers: the binary form of every field in order.
  // A NaN anywhere is refused (kNotEncodable); infinities encode normally.
  std::expected<std::vector<uint8_t>, ArchError> hash_preimage() const;
  // "sha256:" and 64 lower-case hex digits of SHA-256 over hash_preimage();
  // equal exactly when every field is equal bit for bit.
  std::expected<std::string, ArchError> arch_hash() const;

  // ---- queries (arch_queries.cc); optional flags count absent as false,
  // layer indexes are not checked against the block count.

  // A known family needs its tag as `name`, `qk_norm` set and a block list
  // of the family's shape; anything else is other, carrying `name`.
  SourceFamily source_family() const;
  // True when only the legacy GPT-2 operator set is used: no qk norm,
  // linear attention or output gate, and every block standard / layer_norm /
  // gelu / learned without experts (an empty block list qualifies).
  bool is_legacy_gpt2_opset() const;
  // Whether projections carry bias vectors; the same rule.
  bool uses_projection_bias() const { return is_legacy_gpt2_opset(); }
  // False only for a layer listed in the attention schedule's disabled_layers.
  bool layer_uses_attention(uint32_t layer) const;
  // The value-embedding settings when `layer` is listed in them, else null.
  const ValueEmbeddingConfig* value_embedding_at_layer(uint32_t layer) const;
  // The window of the first of gemma / revavo / gpt_oss present, when below
  // max_seq_len.
  std::optional<uint32_t> active_sliding_window() const;
  // 1 for the modern operator set (rope, rms_norm, swiglu or relu², qk norm,
  // gated delta net) unless a block is DeepSeek-V4 attention; else no cap.
  std::optional<uint32_t> mlx_train_batch_cap() const;

  // ---- model reference (arch_model_ref.cc)

  // The reference jobs, placements and deployments carry: the hash, seed
  // 1337, copies of `tokenizer` and `required_kernels`, `weights_hash` (or
  // "zero"), `num_blocks` + 2 pipeline blocks (embedding, layers, head),
  // `hidden_dim`, the compact JSON text and no LoRA settings. Refused when
  // the hash or the JSON refuses a float, or the layer count is above
  // kMaxLayers; never a partial reference.
  std::expected<protocol::ModelRef, ArchError> to_model_ref(
      std::optional<std::string> weights_hash = std::nullopt) const;
  // The architecture a received reference carries, checked against the
  // reference's own claims: its text must read, hash to `arch_hash`, and
  // agree with `num_blocks` (+2) and `hidden_dim`. The block count is bounded
  // before anything is read.
  static std::expected<ArchSpec, ArchError> from_model_ref(const protocol::ModelRef& ref);

  // Refuses (kTooManyLayers) a `num_blocks` or block list above kMaxLayers.
  // Anything that sizes or allocates per layer checks this first.
  std::expected<void, ArchError> check_layer_counts() const;
};

}  // namespace quorvane::models

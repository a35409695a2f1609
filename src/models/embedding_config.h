// Variants at the two ends of a model and inside its attention values:
// value embeddings fed to chosen blocks (`ValueEmbeddingConfig`), additions to
// the token embedding (`EmbeddingAugment`) and a transform of the output
// logits (`LogitTransform`). Missing keys take the defaults below.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "wire/record.h"

namespace quorvane::models {

struct ValueEmbeddingConfig {
  // Blocks (from 0) that have a value embedding; the one required key.
  std::vector<uint32_t> layers;
  uint32_t gate_input_dim = 6;
  float gate_scale = 2.0f;
  float init_std = 0.01f;

  static constexpr std::string_view kName = "ValueEmbeddingConfig";
  static constexpr auto kFields = wire::fields(
      wire::field("layers", &ValueEmbeddingConfig::layers),
      wire::field("gate_input_dim", &ValueEmbeddingConfig::gate_input_dim, wire::kDefault),
      wire::field("gate_scale", &ValueEmbeddingConfig::gate_scale, wire::kDefault),
      wire::field("init_std", &ValueEmbeddingConfig::init_std, wire::kDefault));
  bool operator==(const ValueEmbeddingConfig&) const = default;
};

struct EmbeddingAugment {
  float previous_token_weight = 0.0f;
  float bigram_weight = 0.0f;
  uint32_t bigram_buckets = 0;
  uint32_t hash_seed = 0x9E3779B9u;

  static constexpr std::string_view kName = "EmbeddingAugment";
  static constexpr auto kFields =
      wire::fields(wire::field("previous_token_weight", &EmbeddingAugment::previous_token_weight,
                               wire::kDefault),
                   wire::field("bigram_weight", &EmbeddingAugment::bigram_weight, wire::kDefault),
                   wire::field("bigram_buckets", &EmbeddingAugment::bigram_buckets, wire::kDefault),
                   wire::field("hash_seed", &EmbeddingAugment::hash_seed, wire::kDefault));
  bool operator==(const EmbeddingAugment&) const = default;
};

struct LogitTransform {
  float scale = 1.0f;
  // Soft cap of the output logits; absent means no cap.
  std::optional<float> softcap;

  static constexpr std::string_view kName = "LogitTransform";
  static constexpr auto kFields =
      wire::fields(wire::field("scale", &LogitTransform::scale, wire::kDefault),
                   wire::field("softcap", &LogitTransform::softcap, wire::kDefault));
  bool operator==(const LogitTransform&) const = default;
};

}  // namespace quorvane::models

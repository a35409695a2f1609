// The layer vocabulary of an architecture: the attention, norm, activation
// and positional kind of a block, the router score function of a
// mixture-of-experts model and the per-block expert counts. Every kind is one
// byte (its declaration index) in the hashed binary form and a lower-case
// string in JSON, so the order of the enumerators is binding.
//
//   auto k = wire::from_json<NormKind>(R"("rms_norm")");   // NormKind::kRmsNorm
#pragma once

#include <cstdint>
#include <string_view>

#include "wire/record.h"

namespace quorvane::models {

// Normalisation of a block.
enum class NormKind : uint8_t { kLayerNorm, kRmsNorm };
constexpr auto wire_enum(NormKind) {
  return wire::enumeration("NormKind", wire::alt("LayerNorm", "layer_norm"),
                           wire::alt("RmsNorm", "rms_norm"));
}

// Feed-forward non-linearity of a block.
enum class ActivationKind : uint8_t { kGelu, kSilu, kReluSquared, kSwiglu };
constexpr auto wire_enum(ActivationKind) {
  return wire::enumeration("ActivationKind", wire::alt("Gelu", "gelu"), wire::alt("Silu", "silu"),
                           wire::alt("ReluSquared", "relu_squared"), wire::alt("Swiglu", "swiglu"));
}

// How position information enters a block.
enum class PositionalKind : uint8_t { kLearned, kRope, kAlibi };
constexpr auto wire_enum(PositionalKind) {
  return wire::enumeration("PositionalKind", wire::alt("Learned", "learned"),
                           wire::alt("Rope", "rope"), wire::alt("Alibi", "alibi"));
}

// The token-mixing layer of a block. Debug text is the variant name
// ("Standard", "GatedDeltaNet", ...).
enum class AttentionKind : uint8_t { kStandard, kMla, kLearnedSparse, kGatedDeltaNet, kDeepseekV4 };
constexpr auto wire_enum(AttentionKind) {
  return wire::enumeration("AttentionKind", wire::alt("Standard", "standard"),
                           wire::alt("Mla", "mla"), wire::alt("LearnedSparse", "learned_sparse"),
                           wire::alt("GatedDeltaNet", "gated_delta_net"),
                           wire::alt("DeepseekV4", "deepseek_v4"));
}

// How a mixture-of-experts router turns its logits into expert scores.
enum class RouterScoring : uint8_t { kSoftmax, kSigmoid, kSqrtSoftplus };
constexpr auto wire_enum(RouterScoring) {
  return wire::enumeration("RouterScoring", wire::alt("Softmax", "softmax"),
                           wire::alt("Sigmoid", "sigmoid"),
                           wire::alt("SqrtSoftplus", "sqrt_softplus"));
}

// Present on a block exactly when its feed-forward layer is a mixture of
// experts. No relation between the two counts is checked.
struct MoeConfig {
  uint32_t num_experts = 0;
  uint32_t experts_per_token = 0;

  static constexpr std::string_view kName = "MoeConfig";
  static constexpr auto kFields =
      wire::fields(wire::field("num_experts", &MoeConfig::num_experts),
                   wire::field("experts_per_token", &MoeConfig::experts_per_token));
  bool operator==(const MoeConfig&) const = default;
};

}  // namespace quorvane::models

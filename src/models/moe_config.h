// Model-wide mixture-of-experts settings (`MoeModelConfig`: expert width,
// shared experts, router scoring, selection and weighting) and the GPT-OSS
// settings no other family shares (`GptOssConfig`). The per-layer expert
// counts are the `MoeConfig` of each block (kinds.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "models/kinds.h"
#include "wire/record.h"

namespace quorvane::models {

struct MoeModelConfig {
  // Width of one expert's feed-forward layer; absent: the dense width.
  std::optional<uint32_t> intermediate_size;
  uint32_t shared_experts = 0;
  // Renormalise the weights of a token's selected experts.
  bool norm_topk_prob = false;
  RouterScoring router_scoring = RouterScoring::kSoftmax;
  float routed_scale = 0;
  bool router_bias = false;
  // Group-limited routing; 1 means no grouping. Missing keys read as 1.
  uint32_t num_expert_groups = 1;
  uint32_t topk_groups = 1;
  bool shared_expert_gate = false;

  static constexpr std::string_view kName = "MoeModelConfig";
  static constexpr auto kFields = wire::fields(
      wire::field("intermediate_size", &MoeModelConfig::intermediate_size),
      wire::field("shared_experts", &MoeModelConfig::shared_experts),
      wire::field("norm_topk_prob", &MoeModelConfig::norm_topk_prob),
      wire::field("router_scoring", &MoeModelConfig::router_scoring),
      wire::field("routed_scale", &MoeModelConfig::routed_scale),
      wire::field("router_bias", &MoeModelConfig::router_bias),
      wire::field("num_expert_groups", &MoeModelConfig::num_expert_groups, wire::kDefault),
      wire::field("topk_groups", &MoeModelConfig::topk_groups, wire::kDefault),
      wire::field("shared_expert_gate", &MoeModelConfig::shared_expert_gate, wire::kDefault));
  bool operator==(const MoeModelConfig&) const = default;
};

struct GptOssConfig {
  // Window, in tokens, of the sliding-window attention layers.
  uint32_t sliding_window = 0;
  // Constants of the clamped gated activation.
  float swiglu_alpha = 0;
  float swiglu_limit = 0;

  static constexpr std::string_view kName = "GptOssConfig";
  static constexpr auto kFields =
      wire::fields(wire::field("sliding_window", &GptOssConfig::sliding_window),
                   wire::field("swiglu_alpha", &GptOssConfig::swiglu_alpha),
                   wire::field("swiglu_limit", &GptOssConfig::swiglu_limit));
  bool operator==(const GptOssConfig&) const = default;
};

}  // namespace quorvane::models

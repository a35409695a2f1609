// Revavo settings the general architecture fields cannot express: which
// layers use the sliding window, per-layer head counts, the attention output
// gate and the rotary settings of the sliding-window layers. The lists are
// not tied to the block count or to each other.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "wire/record.h"

namespace quorvane::models {

// Granularity of the gate on a layer's attention output.
enum class RevavoGate : uint8_t { kPerHead, kPerElement };
constexpr auto wire_enum(RevavoGate) {
  return wire::enumeration("RevavoGate", wire::alt("PerHead", "per_head"),
                           wire::alt("PerElement", "per_element"));
}

struct RevavoConfig {
  uint32_t sliding_window = 0;
  // Entry i: layer i uses sliding-window attention.
  std::vector<bool> layer_is_sliding;
  // Entry i: query heads of layer i.
  std::vector<uint32_t> heads_per_layer;
  // Absent: the layers have no output gate. Null in an array form, never
  // left off.
  std::optional<RevavoGate> attn_gate;
  float swa_rope_theta = 0;
  float swa_partial_rotary_factor = 0;

  static constexpr std::string_view kName = "RevavoConfig";
  static constexpr auto kFields = wire::fields(
      wire::field("sliding_window", &RevavoConfig::sliding_window),
      wire::field("layer_is_sliding", &RevavoConfig::layer_is_sliding),
      wire::field("heads_per_layer", &RevavoConfig::heads_per_layer),
      wire::field("attn_gate", &RevavoConfig::attn_gate),
      wire::field("swa_rope_theta", &RevavoConfig::swa_rope_theta),
      wire::field("swa_partial_rotary_factor", &RevavoConfig::swa_partial_rotary_factor));
  bool operator==(const RevavoConfig&) const = default;
};

}  // namespace quorvane::models

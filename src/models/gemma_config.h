// What a Gemma-family text model adds to the common architecture: query
// scale, embedding scaling, the sliding window and its layer period, the
// rotary base of windowed layers, the GELU gate and the sandwich norms.
// Every key is required in JSON.
#pragma once

#include <cstdint>
#include <string_view>

#include "wire/record.h"

namespace quorvane::models {

struct GemmaConfig {
  // The attention scale is 1/sqrt(query_pre_attn_scalar).
  float query_pre_attn_scalar = 0;
  bool scale_embeddings = false;
  uint32_t sliding_window = 0;
  // With p >= 2, layer i uses the window unless (i + 1) % p == 0; with 1 no
  // layer uses it.
  uint32_t sliding_window_pattern = 0;
  float rope_local_theta = 0;
  bool gelu_gate = false;
  bool sandwich_norms = false;

  static constexpr std::string_view kName = "GemmaConfig";
  static constexpr auto kFields =
      wire::fields(wire::field("query_pre_attn_scalar", &GemmaConfig::query_pre_attn_scalar),
                   wire::field("scale_embeddings", &GemmaConfig::scale_embeddings),
                   wire::field("sliding_window", &GemmaConfig::sliding_window),
                   wire::field("sliding_window_pattern", &GemmaConfig::sliding_window_pattern),
                   wire::field("rope_local_theta", &GemmaConfig::rope_local_theta),
                   wire::field("gelu_gate", &GemmaConfig::gelu_gate),
                   wire::field("sandwich_norms", &GemmaConfig::sandwich_norms));
  bool operator==(const GemmaConfig&) const = default;
};

}  // namespace quorvane::models

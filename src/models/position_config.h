// How positions are scaled and which kind of attention each layer runs:
// YaRN scaling of rotary positions (`YarnSpec`), the shape of gated delta
// net linear-attention layers (`LinearAttnSpec`) and a per-layer schedule of
// disabled attention and sliding windows (`AttentionSchedule`).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "wire/record.h"

namespace quorvane::models {

struct YarnSpec {
  // How many times the trained context is extended.
  float factor = 0;
  // Context the model was trained with before scaling.
  uint32_t original_max_position_embeddings = 0;
  float beta_fast = 0;
  float beta_slow = 0;
  float attention_factor = 0;

  static constexpr std::string_view kName = "YarnSpec";
  static constexpr auto kFields = wire::fields(
      wire::field("factor", &YarnSpec::factor),
      wire::field("original_max_position_embeddings", &YarnSpec::original_max_position_embeddings),
      wire::field("beta_fast", &YarnSpec::beta_fast),
      wire::field("beta_slow", &YarnSpec::beta_slow),
      wire::field("attention_factor", &YarnSpec::attention_factor));
  bool operator==(const YarnSpec&) const = default;
};

struct LinearAttnSpec {
  uint32_t num_v_heads = 0;
  // Key heads; queries have as many heads of the same width.
  uint32_t num_k_heads = 0;
  uint32_t head_k_dim = 0;
  uint32_t head_v_dim = 0;
  // Length of the causal convolution in front of the delta rule.
  uint32_t conv_kernel = 0;

  static constexpr std::string_view kName = "LinearAttnSpec";
  static constexpr auto kFields =
      wire::fields(wire::field("num_v_heads", &LinearAttnSpec::num_v_heads),
                   wire::field("num_k_heads", &LinearAttnSpec::num_k_heads),
                   wire::field("head_k_dim", &LinearAttnSpec::head_k_dim),
                   wire::field("head_v_dim", &LinearAttnSpec::head_v_dim),
                   wire::field("conv_kernel", &LinearAttnSpec::conv_kernel));
  bool operator==(const LinearAttnSpec&) const = default;
};

// Both keys may be missing in JSON (empty lists); `{}` is a schedule that
// disables nothing, which differs from no schedule.
struct AttentionSchedule {
  // Blocks that run no attention.
  std::vector<uint32_t> disabled_layers;
  // Entry i: the window of block i; absent gives block i no window here.
  std::vector<std::optional<uint32_t>> sliding_windows;

  // The window this schedule gives block `layer`: entry `layer` when the
  // list reaches it and the entry is nonzero and below `max_seq_len`.
  //   {sliding_windows: [128, 512]}.window_for(1, 8192) == 512
  std::optional<uint32_t> window_for(uint32_t layer, uint32_t max_seq_len) const {
    if (layer >= sliding_windows.size()) return std::nullopt;
    const std::optional<uint32_t>& w = sliding_windows[layer];
    if (!w || *w == 0 || *w >= max_seq_len) return std::nullopt;
    return w;
  }

  static constexpr std::string_view kName = "AttentionSchedule";
  static constexpr auto kFields = wire::fields(
      wire::field("disabled_layers", &AttentionSchedule::disabled_layers, wire::kDefault),
      wire::field("sliding_windows", &AttentionSchedule::sliding_windows, wire::kDefault));
  bool operator==(const AttentionSchedule&) const = default;
};

}  // namespace quorvane::models

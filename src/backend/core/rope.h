// Rotary position tables: the inverse frequencies of a rotary head (plain,
// or stretched by YaRN), the axis of each frequency pair in multimodal
// rotary embedding, and the tables of the Qwen-style vision tower. Pure
// functions; single precision where noted, double for YaRN.
//
//   auto f = rope::inv_freq(128, arch.rope_yarn, 1e6f);
//   auto axes = rope::mrope_axes({24, 20, 20}, 64);   // 0 time, 1 height, 2 width
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "backend/error/backend_error.h"
#include "models/position_config.h"

namespace quorvane::backend {
namespace rope {

// d / 2 inverse frequencies (none for d below 2): 1 / base^(2i / d), or the
// YaRN blend between that and the same divided by `factor`.
std::vector<float> inv_freq(uint32_t d, const std::optional<models::YarnSpec>& yarn, float base);

// One byte per frequency pair (0 time, 1 height, 2 width), interleaved; the
// sections must add up to n.
std::expected<std::vector<uint8_t>, BackendError> mrope_axes(
    const std::array<uint32_t, 3>& sections, uint32_t n);

}  // namespace rope

namespace qwen_vision {

// h / 4 inverse frequencies: 1 / 10000^(2k / (h / 2)).
std::vector<float> vision_inv_freq(uint32_t h);

// Cosines and sines for each patch in merge-window order: for position
// (r, c), cos(f_j r) for every j, then cos(f_j c); likewise sines. `merge`
// must not be 0.
std::pair<std::vector<float>, std::vector<float>> rope_table(const std::vector<float>& inv_freq,
                                                             size_t merge, size_t grid_h,
                                                             size_t grid_w);

// The patch positions (row, column) in merge-window order.
std::vector<std::pair<size_t, size_t>> merge_window_order(size_t merge, size_t grid_h,
                                                          size_t grid_w);

struct Corner {
  size_t low = 0;
  size_t high = 0;
  float fraction = 0;
  bool operator==(const Corner&) const = default;
};

// t points spaced evenly over 0..s-1 (the second half counted down from
// s - 1, so the last is exact), as (low, high, fraction).
std::vector<Corner> linspace_corners(size_t s, size_t t);

// Bilinear corners resampling an s x s learned position table onto the
// patch grid: per patch, four (source index, weight) pairs.
std::vector<std::array<std::pair<size_t, float>, 4>> pos_corners(size_t s, size_t merge,
                                                                 size_t grid_h, size_t grid_w);

}  // namespace qwen_vision
}  // namespace quorvane::backend

#include "backend/core/rope.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace quorvane::backend {
namespace rope {

std::vector<float> inv_freq(uint32_t d, const std::optional<models::YarnSpec>& yarn, float base) {
  const uint32_t half = d / 2;
  std::vector<float> f(half);
  if (!yarn) {
    for (uint32_t i = 0; i < half; ++i) {
      const float e = static_cast<float>(2 * i) / static_cast<float>(d);
      f[i] = 1.0f / powf(base, e);
    }
    return f;
  }
  const double dd = d;
  const double b = base;
  const double l = yarn->original_max_position_embeddings;
  const double two_pi = 2.0 * std::numbers::pi;
  double low = std::max(
      std::floor(dd * std::log(l / (two_pi * yarn->beta_fast)) / (2.0 * std::log(b))), 0.0);
  double high = std::min(
      std::ceil(dd * std::log(l / (two_pi * yarn->beta_slow)) / (2.0 * std::log(b))), dd - 1.0);
  if (std::fabs(high - low) < std::numeric_limits<double>::epsilon()) high += 0.001;
  for (uint32_t i = 0; i < half; ++i) {
    const double p = std::pow(b, 2.0 * i / dd);
    const double ramp = std::clamp((i - low) / (high - low), 0.0, 1.0);
    const double keep = 1.0 - ramp;
    f[i] = static_cast<float>(keep / p + (1.0 - keep) / (p * yarn->factor));
  }
  return f;
}

std::expected<std::vector<uint8_t>, BackendError> mrope_axes(
    const std::array<uint32_t, 3>& sections, uint32_t n) {
  const uint64_t sum = uint64_t{sections[0]} + sections[1] + sections[2];
  if (sum != n) {
    return std::unexpected(
        BackendError::io(fmt::format("mrope_section [{}] covers {} frequency pairs, the model "
                                     "rotates {}",
                                     fmt::join(sections, ", "), sum, n)));
  }
  const uint64_t h = sections[1];
  const uint64_t w = sections[2];
  std::vector<uint8_t> axes(n, 0);
  for (uint64_t i = 0; i < n; ++i) {
    if (i % 3 == 1 && i < 3 * h) {
      axes[i] = 1;
    } else if (i % 3 == 2 && i < 3 * w) {
      axes[i] = 2;
    }
  }
  return axes;
}

}  // namespace rope

namespace qwen_vision {

std::vector<float> vision_inv_freq(uint32_t h) {
  std::vector<float> f(h / 4);
  const float denom = static_cast<float>(h / 2);
  for (uint32_t k = 0; k < f.size(); ++k) {
    f[k] = 1.0f / powf(10000.0f, static_cast<float>(2 * k) / denom);
  }
  return f;
}

std::vector<std::pair<size_t, size_t>> merge_window_order(size_t merge, size_t grid_h,
                                                          size_t grid_w) {
  std::vector<std::pair<size_t, size_t>> order;
  const size_t bands_h = grid_h / merge;
  const size_t bands_w = grid_w / merge;
  order.reserve(bands_h * bands_w * merge * merge);
  for (size_t br = 0; br < bands_h; ++br) {
    for (size_t bc = 0; bc < bands_w; ++bc) {
      for (size_t r = 0; r < merge; ++r) {
        for (size_t c = 0; c < merge; ++c) order.emplace_back(br * merge + r, bc * merge + c);
      }
    }
  }
  return order;
}

std::pair<std::vector<float>, std::vector<float>> rope_table(const std::vector<float>& inv_freq,
                                                             size_t merge, size_t grid_h,
                                                             size_t grid_w) {
  std::vector<float> cos_t;
  std::vector<float> sin_t;
  for (auto [r, c] : merge_window_order(merge, grid_h, grid_w)) {
    for (size_t axis = 0; axis < 2; ++axis) {
      const float x = static_cast<float>(axis == 0 ? r : c);
      for (float f : inv_freq) {
        const float a = f * x;
        cos_t.push_back(cosf(a));
        sin_t.push_back(sinf(a));
      }
    }
  }
  return {std::move(cos_t), std::move(sin_t)};
}

std::vector<Corner> linspace_corners(size_t s, size_t t) {
  if (t == 0) return {};
  if (t == 1) return {Corner{0, s != 1 ? size_t{1} : size_t{0}, 0.0f}};
  const size_t last = s == 0 ? 0 : s - 1;
  const float step = static_cast<float>(last) / static_cast<float>(t - 1);
  std::vector<Corner> out(t);
  for (size_t j = 0; j < t; ++j) {
    const float point = j < t / 2 ? step * static_cast<float>(j)
                                  : static_cast<float>(last) - step * static_cast<float>(t - 1 - j);
    const size_t low = static_cast<size_t>(point);
    out[j] = Corner{low, std::min(low + 1, last), point - static_cast<float>(low)};
  }
  return out;
}

std::vector<std::array<std::pair<size_t, float>, 4>> pos_corners(size_t s, size_t merge,
                                                                 size_t grid_h, size_t grid_w) {
  const auto rows = linspace_corners(s, grid_h);
  const auto cols = linspace_corners(s, grid_w);
  std::vector<std::array<std::pair<size_t, float>, 4>> out;
  for (auto [r, c] : merge_window_order(merge, grid_h, grid_w)) {
    const Corner& rc = rows[r];
    const Corner& cc = cols[c];
    const float fr = rc.fraction;
    const float fc = cc.fraction;
    out.push_back({std::pair{rc.low * s + cc.low, (1.0f - fr) * (1.0f - fc)},
                   std::pair{rc.low * s + cc.high, (1.0f - fr) * fc},
                   std::pair{rc.high * s + cc.low, fr * (1.0f - fc)},
                   std::pair{rc.high * s + cc.high, fr * fc}});
  }
  return out;
}

}  // namespace qwen_vision
}  // namespace quorvane::backend

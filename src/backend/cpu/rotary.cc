#include "backend/cpu/rotary.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>

namespace quorvane::backend::cpu {

std::vector<float> rope_inv_freq(size_t dims, const std::optional<YarnParams>& yarn, float theta) {
  const size_t half = dims / 2;
  std::vector<float> inv(half);
  if (!yarn) {
    for (size_t i = 0; i < half; ++i) {
      const float e = static_cast<float>(2 * i) / static_cast<float>(dims);
      inv[i] = 1.0f / std::pow(theta, e);
    }
    return inv;
  }
  const double d = static_cast<double>(dims);
  const double base = static_cast<double>(theta);
  const double orig = static_cast<double>(yarn->original_max_position_embeddings);
  const double two_pi = 2.0 * std::numbers::pi;
  double low = std::floor(d * std::log(orig / (static_cast<double>(yarn->beta_fast) * two_pi)) /
                          (2.0 * std::log(base)));
  low = std::max(low, 0.0);
  double high = std::ceil(d * std::log(orig / (static_cast<double>(yarn->beta_slow) * two_pi)) /
                          (2.0 * std::log(base)));
  high = std::min(high, d - 1.0);
  if (std::fabs(high - low) < 2.220446049250313e-16) high += 0.001;
  const double factor = static_cast<double>(yarn->factor);
  for (size_t i = 0; i < half; ++i) {
    const double f = std::pow(base, static_cast<double>(2 * i) / d);
    const double ramp = std::clamp((static_cast<double>(i) - low) / (high - low), 0.0, 1.0);
    const double mask = 1.0 - ramp;
    inv[i] = static_cast<float>((1.0 / f) * mask + (1.0 / (f * factor)) * (1.0 - mask));
  }
  return inv;
}

RotaryEmbedding RotaryEmbedding::build(size_t max_positions, size_t head_dim,
                                       const RopeParams& params) {
  RotaryEmbedding t;
  const size_t m = std::min(head_dim, params.rotary_dims);
  t.rotary_dims = m & ~static_cast<size_t>(1);
  const size_t half = m / 2;
  std::vector<float> inv;
  float amplitude = 1.0f;
  if (params.yarn) {
    inv = rope_inv_freq(t.rotary_dims, params.yarn, params.theta);
    amplitude = params.yarn->attention_factor;
  } else {
    inv = rope_inv_freq(t.rotary_dims, std::nullopt, params.theta);
  }
  size_t entries = 0;
  if (__builtin_mul_overflow(max_positions, half, &entries)) throw std::bad_alloc();
  t.cos.resize(entries);
  t.sin.resize(entries);
  for (size_t p = 0; p < max_positions; ++p) {
    const float pos = params.position_scale * static_cast<float>(p);
    for (size_t i = 0; i < half; ++i) {
      const float angle = pos * inv[i];
      t.cos[p * half + i] = amplitude * std::cos(angle);
      t.sin[p * half + i] = amplitude * std::sin(angle);
    }
  }
  t.plain = params.position_scale == 1.0f && !params.yarn;
  t.theta = params.theta;
  t.head_dim = head_dim;
  t.max_positions = max_positions;
  t.half_split = params.half_split;
  return t;
}

template <bool kInverse>
bool RotaryEmbedding::rotate(std::span<float> x, size_t batch, size_t heads, size_t seq,
                             size_t start) const {
  if (batch == 0 || heads == 0 || seq == 0 || rotary_dims == 0) return true;
  const size_t half = rotary_dims / 2;
  size_t vectors = 0, last = 0;
  if (__builtin_mul_overflow(batch, heads, &vectors) ||
      __builtin_mul_overflow(vectors, seq, &vectors) ||
      __builtin_mul_overflow(vectors - 1, head_dim, &last) ||
      __builtin_add_overflow(last, rotary_dims, &last) || last > x.size()) {
    return false;
  }
  if (start > max_positions || seq > max_positions - start) return false;
  for (size_t v = 0; v < vectors; ++v) {
    const size_t t = v % seq;
    const size_t row = (start + t) * half;
    float* hv = &x[v * head_dim];
    for (size_t i = 0; i < half; ++i) {
      const size_t i1 = half_split ? i : 2 * i;
      const size_t i2 = half_split ? i + half : 2 * i + 1;
      const float c = cos[row + i], s = sin[row + i];
      const float a = hv[i1], b = hv[i2];
      if constexpr (kInverse) {
        hv[i1] = a * c + b * s;
        hv[i2] = b * c - a * s;
      } else {
        hv[i1] = a * c - b * s;
        hv[i2] = a * s + b * c;
      }
    }
  }
  return true;
}

bool RotaryEmbedding::apply_at(std::span<float> x, size_t batch, size_t heads, size_t seq,
                               size_t start) const {
  return rotate<false>(x, batch, heads, seq, start);
}

bool RotaryEmbedding::apply_inverse(std::span<float> g, size_t batch, size_t heads,
                                    size_t seq) const {
  return rotate<true>(g, batch, heads, seq, 0);
}

}  // namespace quorvane::backend::cpu

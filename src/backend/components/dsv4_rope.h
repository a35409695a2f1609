// V4Rope: the rotary tables of the DeepSeek-V4-family attention, its
// compressors and indexer. Only the trailing 2 * half values of a vector
// rotate, adjacent values forming a pair. Tables are single precision: the
// inverse frequency is the C library's powf and the angle's cosine and sine
// come from one sincosf, so every node computes the same bits.
//
//   V4Rope r = V4Rope::make(64, 160000.0f, 4096);
//   r.apply_trailing(q_head, pos, /*inverse=*/false);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvane::backend::components {

struct V4Rope {
  std::vector<float> cos, sin;  // rows x half, row p = position p
  size_t half = 0;

  static V4Rope make(size_t rotary_width, float theta, size_t rows);

  size_t rows() const { return half == 0 ? 0 : cos.size() / half; }
  // Rotates the trailing 2 * half values forwards, or back when `inverse`.
  // A position at or beyond rows() or a vector shorter than 2 * half stops
  // the call (check.h).
  void apply_trailing(std::span<float> v, uint64_t pos, bool inverse) const;
};

}  // namespace quorvane::backend::components

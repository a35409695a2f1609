// Rope: the rotary position table shared by the CPU model components (hybrid
// full attention, the gated-delta backward, latent attention). One cosine and
// one sine table of max_positions x half entries, computed in double and
// rounded to f32, shared by handle so cloning a Rope never copies them.
//
// Pair layout: split-half (elements i and i + half) unless `interleaved`,
// then adjacent (2i, 2i + 1). Only the first 2 * half elements of a vector
// rotate; an odd last element stays as it is.
//
//   Rope rope = Rope::make(64, 4096, 10000.0f);
//   rope.apply_row(q_head, pos);        // forwards
//   rope.apply_row_bwd(dq_head, pos);   // the transpose, for gradients
//
// A position at or beyond max_positions, a vector shorter than 2 * half, a
// row outside the position source or a section-map entry above 2 stops the
// call before anything is touched (check.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

namespace quorvane::backend::components {

// Where the positions of a sequence's rows come from: one plain position per
// row, or three components (time, height, width) per row plus a section map
// naming, for each rotated pair, the component that drives it.
struct MultimodalPositions {
  std::span<const std::array<uint32_t, 3>> rows;
  std::span<const uint8_t> section_map;
};
using RopePositions = std::variant<std::span<const size_t>, MultimodalPositions>;

struct Rope {
  std::shared_ptr<const std::vector<float>> cos;  // max_positions x half
  std::shared_ptr<const std::vector<float>> sin;
  size_t half = 0;
  bool interleaved = false;

  // Rope::new of the tables: entry (p, i) = cos/sin of p * theta^(-2i /
  // head_dim) evaluated in double, with head_dim itself as the divisor.
  static Rope make(size_t head_dim, size_t max_positions, float theta);

  size_t max_positions() const { return half == 0 ? 0 : cos->size() / half; }

  void apply_row(std::span<float> values, size_t pos) const;
  void apply_row_bwd(std::span<float> grads, size_t pos) const;
  void apply_at(std::span<float> values, const RopePositions& positions, size_t row) const;

 private:
  template <bool kBackward>
  void rotate(std::span<float> v, size_t pos) const;
};

}  // namespace quorvane::backend::components

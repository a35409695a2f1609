#include "backend/components/rope.h"

#include <cmath>

#include "backend/components/check.h"

namespace quorvane::backend::components {

Rope Rope::make(size_t head_dim, size_t max_positions, float theta) {
  Rope r;
  r.half = head_dim / 2;
  const size_t n = (head_dim < 2 || max_positions == 0) ? 0 : mul_size(max_positions, r.half);
  auto c = std::make_shared<std::vector<float>>(n, 0.0f);
  auto s = std::make_shared<std::vector<float>>(n, 0.0f);
  if (n != 0) {
    const double base = static_cast<double>(theta);
    for (size_t p = 0; p < max_positions; ++p) {
      for (size_t i = 0; i < r.half; ++i) {
        const double inv =
            std::pow(base, (static_cast<double>(i) * -2.0) / static_cast<double>(head_dim));
        const double angle = static_cast<double>(p) * inv;
        (*c)[p * r.half + i] = static_cast<float>(std::cos(angle));
        (*s)[p * r.half + i] = static_cast<float>(std::sin(angle));
      }
    }
  }
  r.cos = std::move(c);
  r.sin = std::move(s);
  return r;
}

template <bool kBackward>
void Rope::rotate(std::span<float> v, size_t pos) const {
  if (half == 0) return;
  require_range(v.size() >= 2 * half, "rope vector shorter than 2 x half");
  require_range(pos < max_positions(), "rope position beyond the table");
  const float* c = cos->data() + pos * half;
  const float* s = sin->data() + pos * half;
  for (size_t i = 0; i < half; ++i) {
    const size_t ia = interleaved ? 2 * i : i;
    const size_t ib = interleaved ? 2 * i + 1 : i + half;
    const float a = v[ia], b = v[ib];
    if constexpr (kBackward) {
      v[ia] = a * c[i] + b * s[i];
      v[ib] = b * c[i] - a * s[i];
    } else {
      v[ia] = a * c[i] - b * s[i];
      v[ib] = a * s[i] + b * c[i];
    }
  }
}

void Rope::apply_row(std::span<float> values, size_t pos) const { rotate<false>(values, pos); }

void Rope::apply_row_bwd(std::span<float> grads, size_t pos) const { rotate<true>(grads, pos); }

void Rope::apply_at(std::span<float> values, const RopePositions& positions, size_t row) const {
  if (const auto* plain = std::get_if<std::span<const size_t>>(&positions)) {
    require_range(row < plain->size(), "rope row beyond the positions");
    if (half == 0) return;
    rotate<false>(values, (*plain)[row]);
    return;
  }
  const auto& mm = std::get<MultimodalPositions>(positions);
  require_range(row < mm.rows.size(), "rope row beyond the multimodal positions");
  if (half == 0) return;
  require_range(values.size() >= 2 * half, "rope vector shorter than 2 x half");
  const auto& comp = mm.rows[row];
  const size_t pairs = std::min(half, mm.section_map.size());
  const size_t limit = max_positions();
  for (size_t i = 0; i < pairs; ++i) {
    require_range(mm.section_map[i] <= 2, "rope section map entry above 2");
    require_range(comp[mm.section_map[i]] < limit, "rope position beyond the table");
  }
  for (size_t i = 0; i < pairs; ++i) {
    const size_t p = comp[mm.section_map[i]];
    const float c = (*cos)[p * half + i], s = (*sin)[p * half + i];
    const size_t ia = interleaved ? 2 * i : i;
    const size_t ib = interleaved ? 2 * i + 1 : i + half;
    const float a = values[ia], b = values[ib];
    values[ia] = a * c - b * s;
    values[ib] = a * s + b * c;
  }
}

}  // namespace quorvane::backend::components

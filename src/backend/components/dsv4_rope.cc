#include "backend/components/dsv4_rope.h"

#include <cmath>

#include "backend/components/check.h"

namespace quorvane::backend::components {

V4Rope V4Rope::make(size_t rotary_width, float theta, size_t rows) {
  V4Rope r;
  r.half = rotary_width / 2;
  const size_t n = mul_size(rows, r.half);
  r.cos.assign(n, 0.0f);
  r.sin.assign(n, 0.0f);
  for (size_t j = 0; j < r.half; ++j) {
    const float e = static_cast<float>(j * 2) / static_cast<float>(rotary_width);
    const float inv = 1.0f / ::powf(theta, e);
    for (size_t p = 0; p < rows; ++p) {
      const float angle = inv * static_cast<float>(p);
      float s = 0.0f, c = 0.0f;
      ::sincosf(angle, &s, &c);
      r.cos[p * r.half + j] = c;
      r.sin[p * r.half + j] = s;
    }
  }
  return r;
}

void V4Rope::apply_trailing(std::span<float> v, uint64_t pos, bool inverse) const {
  if (half == 0) return;
  require_range(v.size() >= 2 * half, "v4 rope vector shorter than the rotary width");
  require_range(pos < rows(), "v4 rope position beyond the table");
  const size_t start = v.size() - 2 * half;
  const float* c = cos.data() + pos * half;
  const float* s = sin.data() + pos * half;
  for (size_t j = 0; j < half; ++j) {
    float& a = v[start + 2 * j];
    float& b = v[start + 2 * j + 1];
    const float x = a, y = b;
    if (inverse) {
      a = x * c[j] + y * s[j];
      b = y * c[j] - x * s[j];
    } else {
      a = x * c[j] - y * s[j];
      b = x * s[j] + y * c[j];
    }
  }
}

}  // namespace quorvane::backend::components

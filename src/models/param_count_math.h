// Saturating unsigned 64-bit arithmetic for the size estimates: a sum or
// product that would pass the largest value gives the largest value, so an
// estimate is never smaller than the true need.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>

namespace quorvane::models::est {

inline constexpr uint64_t kSatMax = std::numeric_limits<uint64_t>::max();

constexpr uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kSatMax : r;
}
constexpr uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kSatMax : r;
}
// Products and sums of several terms.
constexpr uint64_t mul(std::initializer_list<uint64_t> xs) {
  uint64_t r = 1;
  for (uint64_t x : xs) r = sat_mul(r, x);
  return r;
}
constexpr uint64_t add(std::initializer_list<uint64_t> xs) {
  uint64_t r = 0;
  for (uint64_t x : xs) r = sat_add(r, x);
  return r;
}

}  // namespace quorvane::models::est

// SeededRng: the seeded random source of every CPU layer's initial weights.
// A ChaCha stream cipher with 12 rounds whose 256-bit key is expanded from a
// 64-bit seed with PCG32, so the same seed rebuilds the same weights on every
// machine.
//
//   SeededRng rng(seed);
//   float u = rng.uniform();   // in [0, 1), 24 bits of resolution
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvane::backend::cpu {

class SeededRng {
 public:
  explicit SeededRng(uint64_t seed);

  // The next 32-bit little-endian word of the keystream.
  uint32_t next_u32();
  // (word >> 8) * 2^-24, uniform in [0, 1).
  float uniform();

 private:
  void refill();

  std::array<uint32_t, 8> key_{};
  uint64_t counter_ = 0;
  std::array<uint32_t, 16> block_{};
  size_t index_ = 16;
};

}  // namespace quorvane::backend::cpu

// The per-sample random generator: ChaCha with 12 rounds (block counter and
// stream 0), keyed from a 64-bit state by eight PCG-XSH-RR steps, as every
// node computes it.
//
//   ChaCha12 g = ChaCha12::seed_from_u64(completion_rng_state(seed, prompt, k));
//   float u = g.next_draw();   // (next_u32() >> 8) * 2^-24, in [0, 1)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvane::node {

class ChaCha12 {
 public:
  static ChaCha12 seed_from_u64(uint64_t state);
  explicit ChaCha12(const std::array<uint8_t, 32>& key);
  uint32_t next_u32();
  float next_draw() { return static_cast<float>(next_u32() >> 8) * 0x1p-24f; }

 private:
  void refill();
  std::array<uint32_t, 16> input_{};
  std::array<uint32_t, 16> block_{};
  size_t index_ = 16;
};

namespace internal {
// One ChaCha block with `double_rounds` double rounds over a prepared state.
std::array<uint32_t, 16> chacha_block(const std::array<uint32_t, 16>& input, int double_rounds);
// The state for `key` with counter and stream 0.
std::array<uint32_t, 16> chacha_input(const std::array<uint8_t, 32>& key);
}  // namespace internal

// The generator state of completion `k` of prompt `p`: seed + (p + 1) *
// 0x9E3779B97F4A7C15 + k * 0xBF58476D1CE4E5B9, then the SplitMix64
// finaliser. Both halves of a split pipeline seed a completion with it.
uint64_t completion_rng_state(uint64_t seed, uint32_t prompt_index, uint32_t completion);

}  // namespace quorvane::node

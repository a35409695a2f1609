#include "backend/cpu/rng.h"

#include <bit>

namespace quorvane::backend::cpu {

SeededRng::SeededRng(uint64_t seed) {
  constexpr uint64_t kMul = 6364136223846793005ULL;
  constexpr uint64_t kInc = 11634580027462260723ULL;
  uint64_t state = seed;
  for (auto& word : key_) {
    state = state * kMul + kInc;
    auto xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
    auto rot = static_cast<int>(state >> 59);
    word = std::rotr(xorshifted, rot);
  }
}

namespace {

inline void quarter(std::array<uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

void SeededRng::refill() {
  std::array<uint32_t, 16> input{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (size_t i = 0; i < 8; ++i) input[4 + i] = key_[i];
  input[12] = static_cast<uint32_t>(counter_);
  input[13] = static_cast<uint32_t>(counter_ >> 32);
  input[14] = 0;  // stream number, low and high word
  input[15] = 0;
  std::array<uint32_t, 16> x = input;
  for (int round = 0; round < 12; round += 2) {
    quarter(x, 0, 4, 8, 12);
    quarter(x, 1, 5, 9, 13);
    quarter(x, 2, 6, 10, 14);
    quarter(x, 3, 7, 11, 15);
    quarter(x, 0, 5, 10, 15);
    quarter(x, 1, 6, 11, 12);
    quarter(x, 2, 7, 8, 13);
    quarter(x, 3, 4, 9, 14);
  }
  for (size_t i = 0; i < 16; ++i) block_[i] = x[i] + input[i];
  ++counter_;
  index_ = 0;
}

uint32_t SeededRng::next_u32() {
  if (index_ >= block_.size()) refill();
  return block_[index_++];
}

float SeededRng::uniform() { return static_cast<float>(next_u32() >> 8) * (1.0f / 16777216.0f); }

}  // namespace quorvane::backend::cpu

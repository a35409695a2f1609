#include "node/dataset/chacha12.h"

#include <bit>

#include "base/le_bytes.h"

namespace quorvane::node {

namespace {
void quarter(std::array<uint32_t, 16>& x, int a, int b, int c, int d) {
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

namespace internal {

std::array<uint32_t, 16> chacha_input(const std::array<uint8_t, 32>& key) {
  std::array<uint32_t, 16> in{};
  in[0] = 0x61707865;
  in[1] = 0x3320646e;
  in[2] = 0x79622d32;
  in[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) in[4 + i] = load_le<uint32_t>(key.data() + 4 * i);
  // Words 12-13: the 64-bit block counter; 14-15: the stream, both 0.
  return in;
}

std::array<uint32_t, 16> chacha_block(const std::array<uint32_t, 16>& input, int double_rounds) {
  std::array<uint32_t, 16> x = input;
  for (int i = 0; i < double_rounds; ++i) {
    quarter(x, 0, 4, 8, 12);
    quarter(x, 1, 5, 9, 13);
    quarter(x, 2, 6, 10, 14);
    quarter(x, 3, 7, 11, 15);
    quarter(x, 0, 5, 10, 15);
    quarter(x, 1, 6, 11, 12);
    quarter(x, 2, 7, 8, 13);
    quarter(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) x[i] += input[i];
  return x;
}

}  // namespace internal

ChaCha12::ChaCha12(const std::array<uint8_t, 32>& key) : input_(internal::chacha_input(key)) {}

ChaCha12 ChaCha12::seed_from_u64(uint64_t state) {
  std::array<uint8_t, 32> key{};
  for (int i = 0; i < 8; ++i) {
    state = state * 0x5851F42D4C957F2Dull + 0xA17654E46FBE17F3ull;
    const auto xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
    const auto rot = static_cast<int>(state >> 59);
    store_le(key.data() + 4 * i, std::rotr(xorshifted, rot));
  }
  return ChaCha12(key);
}

void ChaCha12::refill() {
  block_ = internal::chacha_block(input_, 6);
  if (++input_[12] == 0) ++input_[13];
  index_ = 0;
}

uint32_t ChaCha12::next_u32() {
  if (index_ >= 16) refill();
  return block_[index_++];
}

uint64_t completion_rng_state(uint64_t seed, uint32_t prompt_index, uint32_t completion) {
  uint64_t z = seed + (uint64_t{prompt_index} + 1) * 0x9E3779B97F4A7C15ull +
               uint64_t{completion} * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace quorvane::node

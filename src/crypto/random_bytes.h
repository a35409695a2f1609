// Fresh random bytes from the system source for keys, nonces and secrets.
// A failing source stops the operation with Panic("OS RNG unavailable: ...");
// there is no fallback.
//
//   auto secret = random_bytes<32>();
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace quorvane::crypto {

// Fills `out` from the system random source (fatal on failure).
void fill_random_bytes(std::span<uint8_t> out);

template <size_t N>
std::array<uint8_t, N> random_bytes() {
  std::array<uint8_t, N> out;
  fill_random_bytes(out);
  return out;
}

}  // namespace quorvane::crypto

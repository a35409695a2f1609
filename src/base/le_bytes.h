// Little-endian integers in byte buffers, for the fixed layouts that are not
// wire records: nonces, signing preimages, headers.
//
//   append_le(out, uint32_t{7});        // 07 00 00 00
//   store_le(nonce.data() + 4, seq);    // 8 bytes at offset 4
//   uint64_t n = load_le<uint64_t>(p);
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvane {

template <std::unsigned_integral T>
constexpr void store_le(uint8_t* out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <std::unsigned_integral T>
void append_le(std::vector<uint8_t>& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

template <std::unsigned_integral T>
constexpr T load_le(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

}  // namespace quorvane

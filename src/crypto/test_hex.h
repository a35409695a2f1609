// Hex helpers for the tests of this folder: published vectors are written as hex.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/hex.h"

namespace quorvane::crypto::testing {

inline std::vector<uint8_t> hexv(std::string_view text) {
  auto v = hex_decode(text);
  if (!v) throw std::invalid_argument("bad hex in test vector");
  return *v;
}

template <size_t N>
std::array<uint8_t, N> hexa(std::string_view text) {
  auto v = hexv(text);
  if (v.size() != N) throw std::invalid_argument("test vector of the wrong length");
  std::array<uint8_t, N> out;
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

inline std::vector<uint8_t> vec(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace quorvane::crypto::testing

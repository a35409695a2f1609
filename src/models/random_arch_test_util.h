// Random values of any wire record, for property tests: walks the record's
// declared fields, so every field of ArchSpec and its settings records is
// covered without listing them again. Floats are finite (zero of either
// sign, subnormals and extremes included); texts mix escapes, control
// characters and multi-byte UTF-8.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "wire/record.h"

namespace quorvane::models::testing {

class RandomFiller {
 public:
  explicit RandomFiller(uint64_t seed) : rng_(seed) {}

  template <class T>
  void fill(T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      v = coin();
    } else if constexpr (std::is_same_v<T, uint32_t>) {
      static constexpr uint32_t kEdges[] = {0, 1, 6, 8192, 0xFFFFFFFFu};
      v = below(4) == 0 ? kEdges[below(5)] : static_cast<uint32_t>(rng_());
    } else if constexpr (std::is_same_v<T, float>) {
      v = finite_float();
    } else if constexpr (std::is_same_v<T, std::string>) {
      v = text();
    } else if constexpr (std::is_enum_v<T>) {
      v = static_cast<T>(below(wire_enum(T{}).size()));
    } else if constexpr (requires {
                           v.has_value();
                           v.emplace();
                         }) {
      if (below(3) == 0) {
        v.reset();
      } else {
        fill(v.emplace());
      }
    } else if constexpr (requires { v.push_back(typename T::value_type{}); }) {
      v.clear();
      const size_t n = below(5);
      for (size_t i = 0; i < n; ++i) {
        typename T::value_type e{};
        fill(e);
        v.push_back(e);
      }
    } else {
      static_assert(wire::Record<T>);
      std::apply([&](const auto&... f) { (fill(v.*(f.member)), ...); }, T::kFields);
    }
  }

  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 1; }

 private:
  float finite_float() {
    static constexpr float kEdges[] = {0.0f,     -0.0f,           1.0f,          1e-6f,
                                       1e-7f,    1.5e13f,         3.4028235e38f, -3.4028235e38f,
                                       1.4e-45f, 1.17549435e-38f, 0.1f,          1.702f};
    if (below(3) == 0) return kEdges[below(std::size(kEdges))];
    while (true) {
      uint32_t bits = static_cast<uint32_t>(rng_());
      float f;
      std::memcpy(&f, &bits, 4);
      if (std::isfinite(f)) return f;
    }
  }
  std::string text() {
    static const char* kPieces[] = {"a", "qwen3-hf", "\"", "\\", "\n", "\x01", "\x1f",
                                    "é", "😀",        "/",  " ",  "中", "\x7f", "gpt2"};
    std::string out;
    const size_t n = below(6);
    for (size_t i = 0; i < n; ++i) out += kPieces[below(std::size(kPieces))];
    return out;
  }

  std::mt19937_64 rng_;
};

}  // namespace quorvane::models::testing

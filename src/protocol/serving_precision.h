// The precision of served weights (`ServingPrecision`: int4, int8, bf16),
// the element type of the KV cache (`KvDtype`: f32, f16, bf16, int8) and
// `ServingValueError`, the error of their text and JSON readers.
//
// Spellings are exact and case-sensitive: no trimming, no aliases.
//
//   auto p = serving_precision_from_str("int8");   // ServingPrecision::kInt8
//   to_string(*p);                                  // "int8"
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "wire/record.h"

namespace quorvane::protocol {

struct ServingValueError {
  enum class Kind : uint8_t {
    kPrecision,   // "unknown serving precision (want int4, int8 or bf16)"
    kKvDtype,     // "unknown KV dtype (want f32, f16, bf16 or int8)"
    kQuantGroup,  // "unsupported quant group (want 32, 64 or 128)"
  };
  Kind kind = Kind::kPrecision;

  std::string_view message() const;
  bool operator==(const ServingValueError&) const = default;
};

// Precision of served weights; binary tag 0-2, JSON and text the spelling.
enum class ServingPrecision : uint8_t { kInt4, kInt8, kBf16 };
constexpr auto wire_enum(ServingPrecision) {
  return wire::enumeration("ServingPrecision", wire::alt("Int4", "int4"), wire::alt("Int8", "int8"),
                           wire::alt("Bf16", "bf16"));
}

// Element type of the KV cache; binary tag 0-3, JSON the spelling.
enum class KvDtype : uint8_t { kF32, kF16, kBf16, kInt8 };
constexpr auto wire_enum(KvDtype) {
  return wire::enumeration("KvDtype", wire::alt("F32", "f32"), wire::alt("F16", "f16"),
                           wire::alt("Bf16", "bf16"), wire::alt("Int8", "int8"));
}

// The display spelling: "int4", "int8", "bf16"; "f32", "f16", "bf16", "int8".
std::string_view to_string(ServingPrecision p);
std::string_view to_string(KvDtype d);

// The precision whose spelling equals `text` exactly, or kPrecision.
std::expected<ServingPrecision, ServingValueError> serving_precision_from_str(
    std::string_view text);

}  // namespace quorvane::protocol

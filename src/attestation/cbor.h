// A CBOR (RFC 8949) reader for App Attest documents: one data item from the
// front of a byte string, with a caller-set nesting limit, and the bytes
// after it handed back. Arrays, maps and tags count towards the limit.
// Declared lengths are checked against the input before anything is
// allocated, so a hostile document costs at most one bounded pass.
//
//   auto item = read_cbor(bytes, /*max_depth=*/4);
//   if (!item) return item.error() == CborError::kTooDeep ? TooDeep : Cbor;
//   if (!item->rest.empty()) ...  // bytes after the item
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvane::attestation {

enum class CborError : uint8_t { kMalformed, kTooDeep };

struct CborValue {
  enum class Type : uint8_t {
    kUnsigned,  // `uint`
    kNegative,  // the value is -1 - `uint`
    kBytes,     // `bytes`
    kText,      // `bytes` (valid UTF-8)
    kArray,     // `items`
    kMap,       // `items`: key, value, key, value, ... in wire order
    kTag,       // `uint` the tag number, `items[0]` the tagged value
    kFalse,
    kTrue,
    kNull,
    kUndefined,
    kSimple,  // `uint` the simple value
    kFloat,   // `f`
  };
  Type type = Type::kNull;
  uint64_t uint = 0;
  double f = 0;
  std::vector<uint8_t> bytes;
  std::vector<CborValue> items;
  // The item's exact encoding within the input.
  std::span<const uint8_t> raw;

  // The value as a signed integer, when it is an integer that fits.
  std::optional<int64_t> as_int() const;
  std::string_view text() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

struct CborRead {
  CborValue value;
  std::span<const uint8_t> rest;  // the bytes after the item
};

// Reads one item. Nesting deeper than `max_depth` arrays, maps and tags gives
// kTooDeep; every other fault (truncation, reserved encodings, a stray
// break, invalid UTF-8 in a text string, a length beyond the input) gives
// kMalformed.
std::expected<CborRead, CborError> read_cbor(std::span<const uint8_t> in, int max_depth);

}  // namespace quorvane::attestation

// A parsed JSON value and its canonical text: object keys in ascending byte
// order at every depth, array order kept, no white space, integers in plain
// decimal and other numbers as the shortest text that reads back to the
// same 64-bit float. Kernel parameter texts are compared in this form.
//
//   canonical_json_text(R"({"b": 1, "a": [1.50]})") == R"({"a":[1.5],"b":1})"
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/error.h"
#include "wire/json.h"

namespace quorvane::protocol {

struct JsonMember;

// One JSON value as read: numbers keep the reader's integer/float decision
// (an integer that fits i64 or u64 stays an integer).
struct JsonValue {
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  wire::JsonNumber number;
  std::string string;
  std::vector<JsonValue> items;
  // Members in document order; a key given twice is kept twice.
  std::vector<JsonMember> members;

  bool is_integer() const {
    return kind == Kind::kNumber && number.kind != wire::JsonNumber::kFloat;
  }
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// Reads exactly one JSON document (white space may surround it). Bytes that
// are not UTF-8 inside strings are refused.
std::expected<JsonValue, wire::Error> parse_json_value(std::string_view text);

// The same value with every object's members sorted by key bytes (unsigned
// comparison, a prefix first); a key given twice keeps its last value.
// Arrays keep their order.
JsonValue canonicalize_json(const JsonValue& v);

// Compact JSON text of `v` as it stands (no sorting).
std::string compact_json(const JsonValue& v);

// parse_json_value, canonicalize_json, compact_json; absent when the text
// does not parse.
std::optional<std::string> canonical_json_text(std::string_view text);

}  // namespace quorvane::protocol

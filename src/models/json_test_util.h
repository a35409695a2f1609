// Test helper: reads a record from JSON text with the architecture readers'
// rules and returns its compact JSON, or "error: " and the refusal text
// (without position), so tables of cases can hold records of any type.
#pragma once

#include <string>
#include <string_view>

#include "wire/wire.h"

namespace quorvane::models::testing {

template <class T>
std::string read_back(std::string_view text) {
  auto v = wire::from_json_finite<T>(text);
  if (!v) return "error: " + v.error().text;
  auto out = wire::to_json_finite(*v);
  if (!out) return "write error: " + out.error().text;
  return *out;
}

using ReadBack = std::string (*)(std::string_view);

struct JsonCase {
  ReadBack read;
  const char* input;
  const char* want;  // compact JSON written back, or "error: ..."
};

}  // namespace quorvane::models::testing

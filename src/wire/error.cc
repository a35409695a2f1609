#include "wire/error.h"

#include <fmt/format.h>

namespace quorvane::wire {

std::string Error::message() const {
  if (line == 0) return text;
  return fmt::format("{} at line {} column {}", text, line, column);
}

std::string Error::message_with_path() const {
  if (path.empty()) return message();
  return fmt::format("{}: {}", path, message());
}

Error make_error(ErrorKind kind, std::string text) {
  Error e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

namespace msg {
namespace {
std::string one_of(const std::string_view* expected, size_t count) {
  switch (count) {
    case 0:
      return "there are no variants";
    case 1:
      return fmt::format("`{}`", expected[0]);
    case 2:
      return fmt::format("`{}` or `{}`", expected[0], expected[1]);
    default: {
      std::string out = "one of ";
      for (size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", expected[i]);
      }
      return out;
    }
  }
}
}  // namespace

std::string bad_tag(uint64_t tag) { return fmt::format("Unexpected variant tag: {}", tag); }
std::string bad_option(uint8_t byte) {
  return fmt::format("Invalid Option representation: {}. The first byte must be 0 or 1", byte);
}
std::string bad_bool(uint8_t byte) { return fmt::format("Invalid bool representation: {}", byte); }
std::string too_long(uint64_t len) {
  return fmt::format("sequence of length {} does not fit a 32-bit length", len);
}
std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}
std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}
std::string unknown_variant(std::string_view found, const std::string_view* expected,
                            size_t count) {
  if (count == 0) return fmt::format("unknown variant `{}`, there are no variants", found);
  return fmt::format("unknown variant `{}`, expected {}", found, one_of(expected, count));
}
std::string unknown_field(std::string_view found, const std::string_view* expected,
                          size_t count) {
  if (count == 0) return fmt::format("unknown field `{}`, there are no fields", found);
  return fmt::format("unknown field `{}`, expected {}", found, one_of(expected, count));
}
std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}
std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}
std::string invalid_length(size_t len, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", len, expected);
}
std::string non_finite(std::string_view value, std::string_view key) {
  if (key.empty()) return fmt::format("non-finite float `{}` cannot be written as JSON", value);
  return fmt::format("non-finite float `{}` in `{}` cannot be written as JSON", value, key);
}
}  // namespace msg

}  // namespace quorvane::wire

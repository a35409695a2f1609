#include "wire/codec.h"

#include <cmath>

#include <fmt/format.h>

namespace quorvane::wire::internal {

std::string debug_number(uint64_t v) { return std::to_string(v); }
std::string debug_number(int64_t v) { return std::to_string(v); }

std::string debug_f32(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return format_f32(v);
}
std::string debug_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return format_f64(v);
}

bool json_uint(JsonReader& r, uint64_t& out, uint64_t max, std::string_view expected) {
  if (r.peek() != JsonType::kNumber) return r.invalid_type(expected);
  JsonNumber n;
  if (!r.number(n)) return false;
  switch (n.kind) {
    case JsonNumber::kUnsigned:
      if (n.u > max) {
        return r.fail(ErrorKind::kInvalidValue,
                      msg::invalid_value(fmt::format("integer `{}`", n.u), expected));
      }
      out = n.u;
      return true;
    case JsonNumber::kSigned:
      return r.fail(ErrorKind::kInvalidValue,
                    msg::invalid_value(fmt::format("integer `{}`", n.i), expected));
    case JsonNumber::kFloat:
      return r.fail(ErrorKind::kInvalidType,
                    msg::invalid_type(fmt::format("floating point `{}`", format_f64(n.f)), expected));
  }
  return false;
}

bool json_int(JsonReader& r, int64_t& out, int64_t min, int64_t max, std::string_view expected) {
  if (r.peek() != JsonType::kNumber) return r.invalid_type(expected);
  JsonNumber n;
  if (!r.number(n)) return false;
  switch (n.kind) {
    case JsonNumber::kUnsigned:
      if (n.u > static_cast<uint64_t>(max)) {
        return r.fail(ErrorKind::kInvalidValue,
                      msg::invalid_value(fmt::format("integer `{}`", n.u), expected));
      }
      out = static_cast<int64_t>(n.u);
      return true;
    case JsonNumber::kSigned:
      if (n.i < min || n.i > max) {
        return r.fail(ErrorKind::kInvalidValue,
                      msg::invalid_value(fmt::format("integer `{}`", n.i), expected));
      }
      out = n.i;
      return true;
    case JsonNumber::kFloat:
      return r.fail(ErrorKind::kInvalidType,
                    msg::invalid_type(fmt::format("floating point `{}`", format_f64(n.f)), expected));
  }
  return false;
}

bool json_float(JsonReader& r, double& out, std::string_view expected) {
  if (r.peek() != JsonType::kNumber) return r.invalid_type(expected);
  JsonNumber n;
  if (!r.number(n)) return false;
  switch (n.kind) {
    case JsonNumber::kUnsigned: out = static_cast<double>(n.u); break;
    case JsonNumber::kSigned: out = static_cast<double>(n.i); break;
    case JsonNumber::kFloat: out = n.f; break;
  }
  return true;
}

bool non_finite_read(JsonReader& r, double value, std::string_view expected) {
  return r.fail(ErrorKind::kNonFinite,
                msg::invalid_value(fmt::format("floating point `{}`", format_f64(value)),
                                   fmt::format("a finite {}", expected)));
}

bool json_bytes(JsonReader& r, std::vector<uint8_t>& out) {
  const JsonType t = r.peek();
  if (t == JsonType::kString) {
    std::string s;
    if (!r.string(s)) return false;
    out.assign(s.begin(), s.end());
    return true;
  }
  if (t != JsonType::kArray) return r.invalid_type("a byte array");
  if (!r.begin_array()) return false;
  out.clear();
  bool more;
  size_t i = 0;
  while (r.next_element(more) && more) {
    uint64_t b;
    r.push_index(i++);
    if (!json_uint(r, b, 255, "u8")) return false;
    r.pop_path();
    out.push_back(static_cast<uint8_t>(b));
  }
  return !r.failed();
}

void debug_bytes(DebugWriter& d, const uint8_t* p, size_t n) {
  // Short byte strings (keys' public halves, hashes) print in full; bulk
  // payloads by their length only.
  constexpr size_t kMaxShown = 64;
  if (n > kMaxShown) {
    d.text(fmt::format("<{} bytes>", n));
    return;
  }
  d.begin_list();
  for (size_t i = 0; i < n; ++i) {
    d.item();
    d.text(std::to_string(p[i]));
  }
  d.end();
}

bool fixed_length_error(JsonReader& r, size_t found, std::string_view expected) {
  return r.fail(ErrorKind::kInvalidLength, msg::invalid_length(found, expected));
}

bool expect_single_key_end(JsonReader& r) {
  std::string key;
  bool more;
  if (!r.next_key(key, more)) return false;
  if (more) {
    return r.fail(ErrorKind::kInvalidValue,
                  "invalid value: map with more than one key, expected a single-key enum map");
  }
  return true;
}

}  // namespace quorvane::wire::internal

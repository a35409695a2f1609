#include "coordinator/options/text_form.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace quorvane::coordinator::text_form {
namespace {

// Decodes one code point at `i`; false on malformed input.
bool next_code_point(std::string_view s, size_t& i, char32_t& out) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t len = 0;
  char32_t cp = 0;
  if (c < 0x80) {
    out = c;
    ++i;
    return true;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return false;
  }
  if (i + len > s.size()) return false;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr std::array<char32_t, 5> kMin = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  out = cp;
  i += len;
  return true;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  char32_t c = 0;
  while (i < s.size()) {
    if (!next_code_point(s, i, c)) return false;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool has_white_space(std::string_view s) {
  size_t i = 0;
  char32_t c = 0;
  while (i < s.size()) {
    if (!next_code_point(s, i, c)) {
      ++i;
      continue;
    }
    if (is_white_space(c)) return true;
  }
  return false;
}

std::string_view trim(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t i = start;
    char32_t c = 0;
    if (!next_code_point(s, i, c) || !is_white_space(c)) break;
    start = i;
  }
  s.remove_prefix(start);
  // From the back: find the last code point that is not white space.
  size_t end = 0;
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    if (!next_code_point(s, i, c)) {
      ++i;
      end = i;
      continue;
    }
    if (!is_white_space(c)) end = i;
  }
  return s.substr(0, end);
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const size_t at = i;
    char32_t c = 0;
    if (!next_code_point(s, i, c)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[at]));
      i = at + 1;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        } else {
          out.append(s.substr(at, i - at));
        }
    }
  }
  return out + "\"";
}

std::expected<uint64_t, std::string> parse_decimal_u64(std::string_view s) {
  auto v = parse_decimal_u128(s);
  if (!v) return std::unexpected(v.error());
  if (*v > std::numeric_limits<uint64_t>::max()) {
    return std::unexpected(std::string("number too large to fit in target type"));
  }
  return static_cast<uint64_t>(*v);
}

std::expected<U128, std::string> parse_decimal_u128(std::string_view s) {
  if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::unexpected(std::string("invalid digit found in string"));
  U128 v = 0;
  const U128 max = ~static_cast<U128>(0);
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const unsigned d = static_cast<unsigned>(c - '0');
    if (v > (max - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return std::unexpected(std::string("number too large to fit in target type"));
  return v;
}

std::string to_decimal(U128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

std::expected<double, std::string> parse_float_literal(std::string_view s) {
  const auto bad = [] { return std::unexpected(std::string("invalid float literal")); };
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::string low;
  for (char c : s) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (low == "inf" || low == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (low == "nan") return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] [e [+-] digits], with at least one digit before the exponent.
  size_t i = 0, digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return bad();
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return bad();
  }
  if (i != s.size()) return bad();
  double v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Too large gives infinity, too small gives zero.
    const bool huge = low.find('e') == std::string::npos || low.find("e-") == std::string::npos;
    v = huge ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || p != s.data() + s.size()) {
    return bad();
  }
  return negative ? -v : v;
}

float to_f32(double v) {
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  if (v > std::numeric_limits<float>::max() || v < -std::numeric_limits<float>::max()) {
    // Values that round to the largest float stay finite.
    const double edge =
        static_cast<double>(std::numeric_limits<float>::max()) * (1.0 + std::ldexp(1.0, -25));
    if (std::isinf(v) || std::fabs(v) >= edge) {
      return v > 0 ? std::numeric_limits<float>::infinity()
                   : -std::numeric_limits<float>::infinity();
    }
    return v > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
  }
  return static_cast<float>(v);
}

std::string shortest(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::array<char, 64> buf{};
  const auto [p, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf.data(), p);
}

}  // namespace quorvane::coordinator::text_form

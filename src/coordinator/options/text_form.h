// Small text helpers shared by the option parsers and the refusal messages:
// Unicode white space, quoted (escaped) forms, decimal and float literals,
// and the shortest decimal form of a 32-bit float.
//
//   text_form::quoted("a\"b")        -> "\"a\\\"b\""
//   text_form::parse_decimal_u64("+5") -> 5
//   text_form::shortest(7.5f)        -> "7.5"
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorvane::coordinator::text_form {

__extension__ typedef unsigned __int128 U128;

bool valid_utf8(std::string_view s);
// True for a Unicode White_Space code point.
bool is_white_space(char32_t c);
// True when `s` (UTF-8) holds a White_Space code point anywhere.
bool has_white_space(std::string_view s);
// `s` without Unicode white space at both ends.
std::string_view trim(std::string_view s);

// `s` in double quotes with quotes, backslashes and control characters
// escaped (\n, \r, \t, \0, \", \\, \u{..} for the other controls).
std::string quoted(std::string_view s);

// Decimal digits with one optional leading `+`. Reasons: "cannot parse
// integer from empty string", "invalid digit found in string", "number too
// large to fit in target type".
std::expected<uint64_t, std::string> parse_decimal_u64(std::string_view s);
std::expected<U128, std::string> parse_decimal_u128(std::string_view s);
std::string to_decimal(U128 v);

// A float literal: optional sign, digits with an optional point, optional
// exponent, or inf / infinity / nan in any letter case. Reason: "invalid
// float literal".
std::expected<double, std::string> parse_float_literal(std::string_view s);
// The nearest 32-bit float (out of range becomes an infinity).
float to_f32(double v);
// The fewest decimal digits that read back to the same float: 7 -> "7", 7.5 -> "7.5".
std::string shortest(float v);

}  // namespace quorvane::coordinator::text_form

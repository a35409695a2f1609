#include "protocol/governance.h"

#include <algorithm>

namespace quorvane::protocol {

std::string_view debug_name(AttestationRoot root) {
  static constexpr auto kInfo = wire_enum(AttestationRoot{});
  return kInfo.alts[static_cast<size_t>(root)].debug;
}

std::expected<u128, std::string> parse_u128_dec(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  constexpr u128 kMax = ~static_cast<u128>(0);
  u128 v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const unsigned d = static_cast<unsigned>(c - '0');
    if (v > (kMax - d) / 10) return std::unexpected("number too large to fit in target type");
    v = v * 10 + d;
  }
  return v;
}

std::string u128_to_string(u128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace quorvane::protocol

namespace quorvane::wire {

bool Codec<protocol::U128Dec>::read_json(JsonReader& r, protocol::U128Dec& v) {
  if (r.peek() != JsonType::kString) return r.invalid_type("a string");
  std::string s;
  if (!r.string(s)) return false;
  auto parsed = protocol::parse_u128_dec(s);
  if (!parsed) return r.fail(ErrorKind::kCustom, parsed.error());
  v.value = *parsed;
  return true;
}

}  // namespace quorvane::wire

#include "coordinator/persist/wal_record.h"

#include <algorithm>

#include "wire/wire.h"

namespace quorvane::coordinator {

std::string to_string(const Int128& v) {
  u128 u = v.value < 0 ? -static_cast<u128>(v.value) : static_cast<u128>(v.value);
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  } while (u != 0);
  if (v.value < 0) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::string wal_line(const WalRecord& rec) {
  std::string line = wire::to_json(rec);
  line.push_back('\n');
  return line;
}

}  // namespace quorvane::coordinator

namespace quorvane::wire {
using coordinator::i128;
using coordinator::u128;

bool Codec<coordinator::Int128>::read(Reader& r, coordinator::Int128& v) {
  uint8_t b[16];
  if (!r.raw(b, 16)) return false;
  u128 u = 0;
  for (int i = 15; i >= 0; --i) u = (u << 8) | b[i];
  v.value = static_cast<i128>(u);
  return true;
}

void Codec<coordinator::Int128>::write_json(JsonWriter& w, const coordinator::Int128& v) {
  w.raw_value(coordinator::to_string(v));
}

bool Codec<coordinator::Int128>::read_json(JsonReader& r, coordinator::Int128& v) {
  if (r.peek() != JsonType::kNumber) return r.invalid_type(kExpected);
  std::string text;
  if (!r.raw_value(text)) return false;
  std::string_view s = text;
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return r.fail(ErrorKind::kInvalidType,
                  msg::invalid_type("floating point `" + text + "`", kExpected));
  u128 u = 0;
  __extension__ const unsigned __int128 limit =
      negative ? (static_cast<u128>(1) << 127) : (static_cast<u128>(1) << 127) - 1;
  for (char c : s) {
    const unsigned d = static_cast<unsigned>(c - '0');
    if (u > (limit - d) / 10)
      return r.fail(ErrorKind::kInvalidValue,
                    msg::invalid_value("integer `" + text + "`", kExpected));
    u = u * 10 + d;
  }
  v.value = negative ? static_cast<i128>(-u) : static_cast<i128>(u);
  return true;
}

void Codec<coordinator::Int128>::debug(DebugWriter& d, const coordinator::Int128& v) {
  d.text(coordinator::to_string(v));
}

}  // namespace quorvane::wire

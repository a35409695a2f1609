#include "wire/binary.h"

#include <fmt/format.h>

namespace quorvane::wire {

bool Reader::short_input() {
  return fail(ErrorKind::kShortInput, std::string(msg::kShortInput));
}

bool Reader::nan() { return fail(ErrorKind::kNanRead, std::string(msg::kNanRead)); }

bool Reader::boolean(bool& v) {
  uint8_t b;
  if (!u8(b)) return false;
  if (b > 1) return fail(ErrorKind::kBadBool, msg::bad_bool(b));
  v = b == 1;
  return true;
}

bool Reader::option(bool& present) {
  uint8_t b;
  if (!u8(b)) return false;
  if (b > 1) return fail(ErrorKind::kBadOption, msg::bad_option(b));
  present = b == 1;
  return true;
}

bool Reader::string(std::string& out) {
  uint32_t n;
  if (!len(n)) return false;
  const uint8_t* bytes = view(n);
  if (!bytes) return false;
  std::string_view s(reinterpret_cast<const char*>(bytes), n);
  std::string why;
  if (!valid_utf8(s, &why)) {
    return fail(ErrorKind::kInvalidUtf8, fmt::format("string is not valid utf8: {}", why));
  }
  out.assign(s);
  return true;
}

bool Reader::finish() {
  if (failed_) return false;
  if (p_ != end_) return fail(ErrorKind::kTrailingBytes, std::string(msg::kTrailingBytes));
  return true;
}

bool valid_utf8(std::string_view s, std::string* why) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  auto bad = [&](size_t len) {
    if (why) *why = fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i);
    return false;
  };
  auto incomplete = [&] {
    if (why) *why = fmt::format("incomplete utf-8 byte sequence from index {}", i);
    return false;
  };
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return bad(1);
    }
    // The first continuation byte has the narrowed range, the others 80..BF.
    for (size_t k = 1; k <= need; ++k) {
      if (i + k >= n) return incomplete();
      uint8_t cc = p[i + k];
      uint8_t klo = k == 1 ? lo : 0x80, khi = k == 1 ? hi : 0xBF;
      if (cc < klo || cc > khi) return bad(k);
    }
    i += need + 1;
  }
  return true;
}

}  // namespace quorvane::wire

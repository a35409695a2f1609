#include "protocol/ids.h"

#include <fmt/format.h>

#include "platform/random.h"

namespace quorvane::protocol {

Uuid Uuid::v4_from_random(const std::array<uint8_t, 16>& r) {
  // The random bytes read as one little-endian 128-bit number, stored
  // big-endian: UUID byte i is r(15 - i).
  Uuid u;
  for (size_t i = 0; i < 16; ++i) u.bytes[i] = r[15 - i];
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);  // version 4
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // RFC 9562 variant
  return u;
}

Uuid Uuid::new_v4() {
  std::array<uint8_t, 16> r;
  platform::fill_random(r, "could not retrieve random bytes for uuid: ");
  return v4_from_random(r);
}

void Uuid::append_to(std::string& out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
}

std::string Uuid::to_string() const {
  std::string s;
  s.reserve(36);
  append_to(s);
  return s;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr size_t kGroupLens[5] = {8, 4, 4, 4, 12};

std::string fail(std::string reason) { return "UUID parsing failed: " + reason; }

// Explains why `text` is not a UUID: the first bad character, the group
// count, a group's length, or the overall length.
std::string diagnose(std::string_view text) {
  size_t offset = 0;
  std::string_view s = text;
  if (s.starts_with("urn:uuid:")) {
    s.remove_prefix(9);
    offset = 9;
  } else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, s.size() - 2);
    offset = 1;
  }
  size_t groups = 1, group_len = 0, hyphens = 0;
  size_t lens[64] = {};
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '-') {
      ++hyphens;
      if (groups < 64) lens[groups - 1] = group_len;
      ++groups;
      group_len = 0;
      continue;
    }
    if (hex_digit(c) < 0) {
      // Report the character as text (a whole UTF-8 sequence).
      size_t n = 1;
      unsigned char b = static_cast<unsigned char>(c);
      if (b >= 0xF0) n = 4;
      else if (b >= 0xE0) n = 3;
      else if (b >= 0xC0) n = 2;
      return fail(fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by "
          "[0-9a-fA-F-], found `{}` at {}",
          s.substr(i, std::min(n, s.size() - i)), offset + i + 1));
    }
    ++group_len;
  }
  if (groups < 64) lens[groups - 1] = group_len;
  if (hyphens == 0) {
    return fail(fmt::format("invalid length: expected length 32 for simple format, found {}",
                            s.size()));
  }
  if (groups != 5) return fail(fmt::format("invalid group count: expected 5, found {}", groups));
  for (size_t g = 0; g < 5; ++g) {
    if (lens[g] != kGroupLens[g]) {
      return fail(fmt::format("invalid group length in group {}: expected {}, found {}", g,
                              kGroupLens[g], lens[g]));
    }
  }
  return fail(fmt::format("invalid length: expected length 32 for simple format, found {}",
                          text.size()));
}

bool parse_simple(std::string_view s, Uuid& out) {
  for (size_t i = 0; i < 16; ++i) {
    int hi = hex_digit(s[2 * i]), lo = hex_digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool parse_hyphenated(std::string_view s, Uuid& out) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  char digits[32];
  size_t k = 0;
  for (size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    digits[k++] = s[i];
  }
  return parse_simple(std::string_view(digits, 32), out);
}

}  // namespace

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  Uuid u;
  bool ok = false;
  switch (text.size()) {
    case 32:
      ok = parse_simple(text, u);
      break;
    case 36:
      ok = parse_hyphenated(text, u);
      break;
    case 38:
      ok = text.front() == '{' && text.back() == '}' && parse_hyphenated(text.substr(1, 36), u);
      break;
    case 45:
      ok = text.starts_with("urn:uuid:") && parse_hyphenated(text.substr(9), u);
      break;
    default:
      break;
  }
  if (ok) return u;
  return std::unexpected(diagnose(text));
}

namespace internal {

bool read_uuid_json(wire::JsonReader& r, Uuid& out) {
  if (r.peek() != wire::JsonType::kString) return r.invalid_type("a formatted UUID string");
  std::string s;
  if (!r.string(s)) return false;
  auto u = Uuid::parse(s);
  if (!u) return r.fail(wire::ErrorKind::kCustom, u.error());
  out = *u;
  return true;
}

void debug_uuid(wire::DebugWriter& d, std::string_view type_name, const Uuid& u) {
  d.begin_tuple(type_name);
  d.item();
  d.text(u.to_string());
  d.end();
}

}  // namespace internal

}  // namespace quorvane::protocol

#include "protocol/save_identity.h"

namespace quorvane::protocol {
namespace internal {
namespace {

int nibble(char c, bool lower_only) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (!lower_only && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::array<uint8_t, 32>> parse_hex32(std::string_view text, bool lower_only) {
  if (text.size() != 64) return std::nullopt;
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 32; ++i) {
    const int hi = nibble(text[2 * i], lower_only);
    const int lo = nibble(text[2 * i + 1], lower_only);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string hex32(const std::array<uint8_t, 32>& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 0; i < 32; ++i) {
    out[2 * i] = kDigits[b[i] >> 4];
    out[2 * i + 1] = kDigits[b[i] & 15];
  }
  return out;
}

}  // namespace internal

std::expected<ObjectDigest, ObjectDigestParseError> ObjectDigest::from_hex(std::string_view text) {
  auto b = internal::parse_hex32(text, false);
  if (!b) return std::unexpected(ObjectDigestParseError{});
  return ObjectDigest::from_bytes(*b);
}

std::expected<SaveIdentity, SaveIdentityParseError> SaveIdentity::from_hex(std::string_view text) {
  auto b = internal::parse_hex32(text, false);
  if (!b) return std::unexpected(SaveIdentityParseError{});
  return SaveIdentity::from_bytes(*b);
}

}  // namespace quorvane::protocol

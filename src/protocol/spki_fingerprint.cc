#include "protocol/spki_fingerprint.h"

#include <algorithm>
#include <vector>

#include "base/hex.h"
#include "protocol/unicode_space.h"

namespace quorvane::protocol {
std::string SpkiParseError::message() const {
  return "malformed certificate DER: " + std::string(text);
}

std::string SpkiParseError::debug() const {
  return "SpkiParseError(\"" + std::string(text) + "\")";
}

std::string SpkiFingerprint::hex() const { return hex_encode(bytes); }

std::expected<SpkiFingerprint, SpkiParseError> SpkiFingerprint::parse_hex(std::string_view text) {
  auto bytes = hex_decode(trim_unicode_space(text));
  if (!bytes) return std::unexpected(SpkiParseError{"not valid hex"});
  if (bytes->size() != 32) {
    return std::unexpected(SpkiParseError{"SPKI fingerprint must be 32 bytes (64 hex chars)"});
  }
  SpkiFingerprint f;
  std::copy(bytes->begin(), bytes->end(), f.bytes.begin());
  return f;
}

}  // namespace quorvane::protocol

namespace quorvane::wire {

bool Codec<protocol::SpkiFingerprint>::read_json(JsonReader& r, protocol::SpkiFingerprint& v) {
  std::vector<uint8_t> bytes;
  if (!internal::json_bytes(r, bytes)) return false;
  if (bytes.size() != 32) return r.fail(ErrorKind::kCustom, "SpkiFingerprint must be 32 bytes");
  std::copy(bytes.begin(), bytes.end(), v.bytes.begin());
  return true;
}

}  // namespace quorvane::wire

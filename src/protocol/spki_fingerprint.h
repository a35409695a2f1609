// SpkiFingerprint: the SHA-256 digest of a DER SubjectPublicKeyInfo, the way
// a TLS key is pinned. Computing it (from SPKI bytes or a certificate) needs
// hashing and lives in attestation/spki.h; this file holds the value, its
// text and JSON forms and the error type.
//
//   auto pin = SpkiFingerprint::parse_hex(" 3F2A...64 hex digits... ");
//   if (!pin) log(pin.error().message());  // "malformed certificate DER: not valid hex"
//
// JSON: written as an array of 32 integers; read from such an array or from a
// string whose raw bytes are taken, exactly 32 either way.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "wire/codec.h"

namespace quorvane::protocol {

// Why a certificate walk or a fingerprint text was refused. The text is one
// of a fixed set ("element truncated", "not valid hex", ...).
struct SpkiParseError {
  std::string_view text;
  // "malformed certificate DER: " followed by the text.
  std::string message() const;
  // SpkiParseError("element truncated")
  std::string debug() const;
  bool operator==(const SpkiParseError&) const = default;
};

struct SpkiFingerprint {
  std::array<uint8_t, 32> bytes{};

  // Operator text: surrounding white space ignored, then exactly 64 hex
  // digits (either case).
  static std::expected<SpkiFingerprint, SpkiParseError> parse_hex(std::string_view text);
  // 64 lower-case hexadecimal digits.
  std::string hex() const;

  auto operator<=>(const SpkiFingerprint&) const = default;
};

}  // namespace quorvane::protocol

namespace quorvane::wire {

template <>
struct Codec<protocol::SpkiFingerprint> {
  static constexpr std::string_view kExpected = "32 bytes";
  template <class S>
  static void write(S& s, const protocol::SpkiFingerprint& v) {
    s.raw(v.bytes.data(), 32);
  }
  static bool read(Reader& r, protocol::SpkiFingerprint& v) { return r.raw(v.bytes.data(), 32); }
  static void write_json(JsonWriter& w, const protocol::SpkiFingerprint& v) {
    Codec<std::array<uint8_t, 32>>::write_json(w, v.bytes);
  }
  static bool read_json(JsonReader& r, protocol::SpkiFingerprint& v);
  static void debug(DebugWriter& d, const protocol::SpkiFingerprint& v) {
    Codec<std::array<uint8_t, 32>>::debug(d, v.bytes);
  }
};

}  // namespace quorvane::wire

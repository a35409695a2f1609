// SignedAttestation, the envelope in which a node presents its evidence
// (root of trust, program build hash, root-specific report, signature), and
// TrustLevel, how strong a verified attestation is.
//
// The envelope's binary form is the root's tag and three length-prefixed
// strings; JSON is {"root", "binary_hash", "report", "signature"} with byte
// strings as arrays (a JSON string is also read). The Debug form never prints
// the report bytes, only their count.
//
//   if (auto floor = parse_trust_floor("self-signed"); floor && level >= *floor) admit();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/governance.h"
#include "wire/codec.h"

namespace quorvane::protocol {

// Ordered weakest to strongest; compare with < and >=.
enum class TrustLevel : uint8_t { kNone, kSelfSigned, kAttestedBuild, kHardware };
constexpr auto wire_enum(TrustLevel) {
  return wire::enumeration(
      "TrustLevel", wire::alt("None", "none"), wire::alt("SelfSigned", "self_signed"),
      wire::alt("AttestedBuild", "attested_build"), wire::alt("Hardware", "hardware"));
}

// A configured trust floor: "none", "self-signed" or "self_signed",
// "attested-build" or "attested_build", "hardware", compared exactly.
// Anything else gives none; callers phrase their own refusal.
std::optional<TrustLevel> parse_trust_floor(std::string_view text);

struct SignedAttestation {
  AttestationRoot root = AttestationRoot::kAppleSe;
  std::string binary_hash;
  std::vector<uint8_t> report;
  std::vector<uint8_t> signature;

  static constexpr std::string_view kName = "SignedAttestation";
  static constexpr auto kFields =
      wire::fields(wire::field("root", &SignedAttestation::root),
                   wire::field("binary_hash", &SignedAttestation::binary_hash),
                   wire::field("report", &SignedAttestation::report),
                   wire::field("signature", &SignedAttestation::signature));
  bool operator==(const SignedAttestation&) const = default;
};

}  // namespace quorvane::protocol

namespace quorvane::wire {

// The record's generic forms, with a Debug form of its own:
// SignedAttestation { root: AppleSe, binary_hash: "..", signature: <64 bytes>, report_len: N }
template <>
struct Codec<protocol::SignedAttestation> {
  using T = protocol::SignedAttestation;
  static constexpr std::string_view kExpected = T::kName;
  template <class S>
  static void write(S& s, const T& v) {
    Codec<protocol::AttestationRoot>::write(s, v.root);
    Codec<std::string>::write(s, v.binary_hash);
    Codec<std::vector<uint8_t>>::write(s, v.report);
    Codec<std::vector<uint8_t>>::write(s, v.signature);
  }
  static bool read(Reader& r, T& v) {
    return Codec<protocol::AttestationRoot>::read(r, v.root) &&
           Codec<std::string>::read(r, v.binary_hash) &&
           Codec<std::vector<uint8_t>>::read(r, v.report) &&
           Codec<std::vector<uint8_t>>::read(r, v.signature);
  }
  static void write_json(JsonWriter& w, const T& v) {
    w.begin_object();
    internal::write_record_fields_json(w, v);
    w.end_object();
  }
  static bool read_json(JsonReader& r, T& v) {
    switch (r.peek()) {
      case JsonType::kObject:
        if (!r.begin_object()) return false;
        return internal::read_record_object(r, v, {});
      case JsonType::kArray:
        return internal::read_record_array(r, v);
      default:
        return r.invalid_type("struct SignedAttestation");
    }
  }
  static void debug(DebugWriter& d, const T& v);
};

}  // namespace quorvane::wire

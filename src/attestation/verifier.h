// What every attestation verifier shares: the verifier interface, the result
// of a successful verification, the registry that routes an envelope to the
// verifier of its root, the stub verifier for nodes without hardware
// evidence, the freshness book of single-use challenge nonces, `elided` for
// quoting untrusted text in errors, and `verifying_key` for Ed25519 keys
// taken from evidence.
//
//   VerifierRegistry reg;
//   reg.add(std::make_shared<StubVerifier>(AttestationRoot::kStub));
//   auto v = reg.verify(envelope);   // VerifiedAttestation or AttestationError
//   if (v && v->trust_level >= floor) admit(*v);
//
// Verification never waits or does I/O, so `verify` is an ordinary call that
// any number of threads may make at once on a shared verifier.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "attestation/attestation_error.h"
#include "protocol/signed_attestation.h"
#include "protocol/spki_fingerprint.h"
#include "wire/codec.h"

namespace quorvane::attestation {

using protocol::AttestationRoot;
using protocol::SignedAttestation;
using protocol::TrustLevel;

// A byte string whose JSON form must be an array of integers 0-255 (a JSON
// string is refused); binary like any byte string.
struct ArrayBytes {
  std::vector<uint8_t> bytes;
  bool operator==(const ArrayBytes&) const = default;
};

// The outcome of a successful verification, kept in the coordinator's node
// records.
struct VerifiedAttestation {
  TrustLevel trust_level = TrustLevel::kNone;
  std::string binary_hash;
  // The node's TLS key fingerprint as the evidence binds it.
  std::optional<protocol::SpkiFingerprint> attested_spki;
  // The device identity the evidence names (e.g. the device public key).
  std::optional<ArrayBytes> device_id;
  // The evidence's issue time; 0 when it carries none.
  uint64_t attested_at_secs = 0;

  static constexpr std::string_view kName = "VerifiedAttestation";
  static constexpr auto kFields =
      wire::fields(wire::field("trust_level", &VerifiedAttestation::trust_level),
                   wire::field("binary_hash", &VerifiedAttestation::binary_hash),
                   wire::field("attested_spki", &VerifiedAttestation::attested_spki),
                   wire::field("device_id", &VerifiedAttestation::device_id),
                   wire::field("attested_at_secs", &VerifiedAttestation::attested_at_secs));
  bool operator==(const VerifiedAttestation&) const = default;
};

using VerifyResult = std::expected<VerifiedAttestation, AttestationError>;

// The interface of the envelope verifiers (Apple Secure Enclave, NVIDIA,
// Intel TDX, stub). Implementations are shared and thread-safe.
class AttestationVerifier {
 public:
  virtual ~AttestationVerifier() = default;
  // The root this verifier answers for; constant for its whole life.
  virtual AttestationRoot root() const = 0;
  virtual VerifyResult verify(const SignedAttestation& envelope) const = 0;
};

// Routes an envelope to the first registered verifier of its root. Filled
// once at start-up, then only read.
class VerifierRegistry {
 public:
  // Appends the verifier unless one for the same root is already there; a
  // duplicate is logged as a warning and dropped (the first one wins).
  void add(std::shared_ptr<const AttestationVerifier> verifier);
  // The result of the verifier for the envelope's root, or kNoVerifier.
  VerifyResult verify(const SignedAttestation& envelope) const;
  size_t size() const { return verifiers_.size(); }

 private:
  std::vector<std::shared_ptr<const AttestationVerifier>> verifiers_;
};

// Accepts any envelope with a non-empty binary hash at SelfSigned, logging a
// warning each time; never looks at the report or the signature.
class StubVerifier final : public AttestationVerifier {
 public:
  explicit StubVerifier(AttestationRoot root) : root_(root) {}
  AttestationRoot root() const override { return root_; }
  VerifyResult verify(const SignedAttestation& envelope) const override;

 private:
  AttestationRoot root_;
};

// Seconds since the Unix epoch, fractions dropped; the largest value when
// the clock reads a time before the epoch (so every enforced check is stale).
uint64_t default_now();

using Clock = std::function<uint64_t()>;
using Nonce = std::array<uint8_t, 32>;

// Freshness settings a verifier builder hands to its book.
struct FreshnessOptions {
  bool enforce = false;
  uint64_t max_age_secs = 300;
  Clock clock = default_now;
};

// Single-use challenge nonces with a maximum evidence age. With enforcement
// off (the default of every builder) `check` passes everything.
class ChallengeBook {
 public:
  explicit ChallengeBook(FreshnessOptions options) : options_(std::move(options)) {}

  // Draws a fresh 32-byte nonce from the system random source, records it as
  // outstanding and returns it for sending to the node.
  Nonce issue();
  // Age, then nonce length, then consumption of an outstanding nonce.
  std::expected<void, AttestationError> check(uint64_t issued_at_secs,
                                              std::span<const uint8_t> nonce) const;
  uint64_t now() const { return options_.clock(); }
  bool enforced() const { return options_.enforce; }

 private:
  FreshnessOptions options_;
  mutable std::shared_mutex mu_;
  mutable std::set<Nonce> outstanding_;
};

// A text short enough for an error message: at most 64 bytes stay whole;
// longer ones become their first 64 characters, "…", and " (N bytes)".
std::string elided(std::string_view text);

using Ed25519Key = std::array<uint8_t, 32>;

// The bytes as an Ed25519 public key, `label` naming it in the refusals:
// "{label} key is not 32 bytes", "{label} is not a valid ed25519 key",
// "{label} is a small-order ed25519 key" (all kMalformed).
std::expected<Ed25519Key, AttestationError> verifying_key(std::span<const uint8_t> bytes,
                                                          std::string_view label);

// Whether 32 bytes decode to a point of the Edwards curve (RFC 8032
// decoding; a y at or above the field prime is read reduced).
bool ed25519_decodes(std::span<const uint8_t, 32> bytes);
// Whether the decoded point has small order ([8]P is the identity).
bool ed25519_small_order(std::span<const uint8_t, 32> bytes);

// The blessed program hashes of a verifier: read under a shared lock,
// replaced whole under the exclusive lock.
class BlessedSet {
 public:
  explicit BlessedSet(const std::set<std::string>& initial = {}) { replace(initial); }
  bool contains(std::string_view hash) const;
  std::set<std::string> snapshot() const;
  void replace(const std::set<std::string>& hashes);

 private:
  mutable std::shared_mutex mu_;
  std::set<std::string, std::less<>> set_;
};

}  // namespace quorvane::attestation

namespace quorvane::wire {

template <>
struct Codec<attestation::ArrayBytes> {
  static constexpr std::string_view kExpected = "a sequence";
  template <class S>
  static void write(S& s, const attestation::ArrayBytes& v) {
    Codec<std::vector<uint8_t>>::write(s, v.bytes);
  }
  static bool read(Reader& r, attestation::ArrayBytes& v) {
    return Codec<std::vector<uint8_t>>::read(r, v.bytes);
  }
  static void write_json(JsonWriter& w, const attestation::ArrayBytes& v) {
    Codec<std::vector<uint8_t>>::write_json(w, v.bytes);
  }
  static bool read_json(JsonReader& r, attestation::ArrayBytes& v) {
    if (r.peek() != JsonType::kArray) return r.invalid_type(kExpected);
    return Codec<std::vector<uint8_t>>::read_json(r, v.bytes);
  }
  static void debug(DebugWriter& d, const attestation::ArrayBytes& v) {
    Codec<std::vector<uint8_t>>::debug(d, v.bytes);
  }
};

}  // namespace quorvane::wire

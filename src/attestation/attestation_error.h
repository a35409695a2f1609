// AttestationError: the one error of every attestation verifier, of the
// verifier builders and of the report producers. `message()` gives the fixed
// texts; callers decide on `kind`, never on the text.
//
//   if (!r && r.error().kind == AttestationError::Kind::kStaleAttestation) reissue_challenge();
#pragma once

#include <cstdint>
#include <string>

#include "protocol/governance.h"

namespace quorvane::attestation {

struct AttestationError {
  enum class Kind : uint8_t {
    kBadSignature,               // "signature failed to verify against the {root} root"
    kUnblessedBinary,            // "binary hash {text} is not in the blessed set"
    kMalformed,                  // "attestation report malformed: {text}"
    kNoVerifier,                 // "no verifier registered for root {root}"
    kIo,                         // "verifier i/o: {text}"
    kUntrustedRoot,              // "attestation cert chain does not terminate at a trusted root"
    kChainBroken,                // "attestation cert chain is broken: {text}"
    kCertExpired,                // "cert {i} is outside its validity window: ..."
    kMeasurementFailed,          // "platform measurement failed: {text}"
    kNotConfidentialMode,        // "NVIDIA GPU is not in confidential-compute mode (§11): {text}"
    kDomainAttestationMismatch,  // "NVLink/NVSwitch domain attestation invalid (§11): {text}"
    kStaleAttestation,           // "attestation is stale: age {age}s exceeds max {max}s"
    kUnknownChallenge,           // "attestation does not answer an outstanding freshness challenge"
  };
  Kind kind = Kind::kMalformed;
  protocol::AttestationRoot root =
      protocol::AttestationRoot::kAppleSe;  // kBadSignature, kNoVerifier
  // kUnblessedBinary (the hash), kMalformed, kIo, kChainBroken, kMeasurementFailed,
  // kNotConfidentialMode, kDomainAttestationMismatch.
  std::string text;
  // kCertExpired.
  uint64_t cert_index = 0;
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  uint64_t now_secs = 0;
  uint64_t skew_secs = 0;
  // kStaleAttestation.
  uint64_t age_secs = 0;
  uint64_t max_secs = 0;

  static AttestationError bad_signature(protocol::AttestationRoot root);
  static AttestationError unblessed_binary(std::string binary_hash);
  static AttestationError malformed(std::string text);
  static AttestationError no_verifier(protocol::AttestationRoot root);
  static AttestationError io(std::string text);
  static AttestationError untrusted_root();
  static AttestationError chain_broken(std::string text);
  static AttestationError cert_expired(uint64_t cert_index, uint64_t not_before, uint64_t not_after,
                                       uint64_t now_secs, uint64_t skew_secs);
  static AttestationError measurement_failed(std::string text);
  static AttestationError not_confidential_mode(std::string text);
  static AttestationError domain_attestation_mismatch(std::string text);
  static AttestationError stale(uint64_t age_secs, uint64_t max_secs);
  static AttestationError unknown_challenge();

  std::string message() const;
  bool operator==(const AttestationError&) const = default;
};

}  // namespace quorvane::attestation

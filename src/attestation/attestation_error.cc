#include "attestation/attestation_error.h"

#include <fmt/format.h>

#include <utility>

namespace quorvane::attestation {

using protocol::AttestationRoot;

namespace {
AttestationError with_text(AttestationError::Kind kind, std::string text) {
  AttestationError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}
AttestationError with_root(AttestationError::Kind kind, AttestationRoot root) {
  AttestationError e;
  e.kind = kind;
  e.root = root;
  return e;
}
}  // namespace

AttestationError AttestationError::bad_signature(AttestationRoot root) {
  return with_root(Kind::kBadSignature, root);
}
AttestationError AttestationError::unblessed_binary(std::string binary_hash) {
  return with_text(Kind::kUnblessedBinary, std::move(binary_hash));
}
AttestationError AttestationError::malformed(std::string text) {
  return with_text(Kind::kMalformed, std::move(text));
}
AttestationError AttestationError::no_verifier(AttestationRoot root) {
  return with_root(Kind::kNoVerifier, root);
}
AttestationError AttestationError::io(std::string text) {
  return with_text(Kind::kIo, std::move(text));
}
AttestationError AttestationError::untrusted_root() { return with_text(Kind::kUntrustedRoot, {}); }
AttestationError AttestationError::chain_broken(std::string text) {
  return with_text(Kind::kChainBroken, std::move(text));
}
AttestationError AttestationError::cert_expired(uint64_t cert_index, uint64_t not_before,
                                                uint64_t not_after, uint64_t now_secs,
                                                uint64_t skew_secs) {
  AttestationError e;
  e.kind = Kind::kCertExpired;
  e.cert_index = cert_index;
  e.not_before = not_before;
  e.not_after = not_after;
  e.now_secs = now_secs;
  e.skew_secs = skew_secs;
  return e;
}
AttestationError AttestationError::measurement_failed(std::string text) {
  return with_text(Kind::kMeasurementFailed, std::move(text));
}
AttestationError AttestationError::not_confidential_mode(std::string text) {
  return with_text(Kind::kNotConfidentialMode, std::move(text));
}
AttestationError AttestationError::domain_attestation_mismatch(std::string text) {
  return with_text(Kind::kDomainAttestationMismatch, std::move(text));
}
AttestationError AttestationError::stale(uint64_t age_secs, uint64_t max_secs) {
  AttestationError e;
  e.kind = Kind::kStaleAttestation;
  e.age_secs = age_secs;
  e.max_secs = max_secs;
  return e;
}
AttestationError AttestationError::unknown_challenge() {
  return with_text(Kind::kUnknownChallenge, {});
}

std::string AttestationError::message() const {
  switch (kind) {
    case Kind::kBadSignature:
      return fmt::format("signature failed to verify against the {} root", debug_name(root));
    case Kind::kUnblessedBinary:
      return fmt::format("binary hash {} is not in the blessed set", text);
    case Kind::kMalformed:
      return "attestation report malformed: " + text;
    case Kind::kNoVerifier:
      return fmt::format("no verifier registered for root {}", debug_name(root));
    case Kind::kIo:
      return "verifier i/o: " + text;
    case Kind::kUntrustedRoot:
      return "attestation cert chain does not terminate at a trusted root";
    case Kind::kChainBroken:
      return "attestation cert chain is broken: " + text;
    case Kind::kCertExpired:
      return fmt::format(
          "cert {} is outside its validity window: now {}s not in [{}s, {}s] (\u00b1{}s skew)",
          cert_index, now_secs, not_before, not_after, skew_secs);
    case Kind::kMeasurementFailed:
      return "platform measurement failed: " + text;
    case Kind::kNotConfidentialMode:
      return "NVIDIA GPU is not in confidential-compute mode (\u00a711): " + text;
    case Kind::kDomainAttestationMismatch:
      return "NVLink/NVSwitch domain attestation invalid (\u00a711): " + text;
    case Kind::kStaleAttestation:
      return fmt::format("attestation is stale: age {}s exceeds max {}s", age_secs, max_secs);
    case Kind::kUnknownChallenge:
      return "attestation does not answer an outstanding freshness challenge";
  }
  return {};
}

}  // namespace quorvane::attestation

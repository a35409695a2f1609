// The Apple Secure Enclave verifier: envelopes whose root is AppleSe carry a
// JSON AttestationDoc (a report and the device key's X.509 chain, leaf
// first) and an ECDSA P-256 signature by the device key over the report's
// canonical signing bytes.
//
// A sound chain that ends at a trusted root gives Hardware (and then the
// platform measurement must be intact); a sound chain that reaches no
// trusted root gives SelfSigned. No root is built in: every trusted root
// comes from the caller (`trust_root_der`).
//
//   auto b = AppleSeVerifierBuilder{};
//   auto with_root = std::move(b).trust_root_der(root_der);
//   if (!with_root) fail(with_root.error());
//   with_root->bless_binary(build_hash);
//   std::shared_ptr<AppleSeVerifier> v = std::move(*with_root).build();
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "attestation/ecdsa.h"
#include "attestation/verifier.h"
#include "attestation/x509.h"
#include "protocol/chip_class.h"

namespace quorvane::attestation {

inline constexpr size_t kReportCapBytes = 262144;
inline constexpr size_t kMaxChainLength = 8;
inline constexpr uint64_t kValiditySkewSecs = 60;

struct Measurement {
  bool sip = false;
  bool secure_boot = false;
  bool ssv = false;
  std::optional<protocol::ChipFamily> chip_family;

  static constexpr std::string_view kName = "Measurement";
  static constexpr auto kFields = wire::fields(
      wire::field("sip", &Measurement::sip), wire::field("secure_boot", &Measurement::secure_boot),
      wire::field("ssv", &Measurement::ssv), wire::field("chip_family", &Measurement::chip_family));
  bool operator==(const Measurement&) const = default;
};

struct AppleSeReport {
  // The device's P-256 public key as a SEC1 point.
  std::vector<uint8_t> device_id;
  std::string binary_hash;
  protocol::SpkiFingerprint tls_spki_sha256;
  Measurement measurement;
  std::vector<uint8_t> challenge_nonce;
  uint64_t issued_at_unix = 0;

  static constexpr std::string_view kName = "AppleSeReport";
  static constexpr auto kFields =
      wire::fields(wire::field("device_id", &AppleSeReport::device_id),
                   wire::field("binary_hash", &AppleSeReport::binary_hash),
                   wire::field("tls_spki_sha256", &AppleSeReport::tls_spki_sha256),
                   wire::field("measurement", &AppleSeReport::measurement),
                   wire::field("challenge_nonce", &AppleSeReport::challenge_nonce),
                   wire::field("issued_at_unix", &AppleSeReport::issued_at_unix));
  bool operator==(const AppleSeReport&) const = default;
};

// The document in the envelope's report bytes.
struct AttestationDoc {
  AppleSeReport report;
  // DER certificates, leaf first; each a JSON array of integers.
  std::vector<ArrayBytes> chain;

  static constexpr std::string_view kName = "AttestationDoc";
  static constexpr auto kFields = wire::fields(wire::field("report", &AttestationDoc::report),
                                               wire::field("chain", &AttestationDoc::chain));

  // The bytes the device key signs: the report as canonical compact JSON.
  std::vector<uint8_t> report_signing_bytes() const;
  // The document as the node writes it: compact, report as signed.
  std::vector<uint8_t> to_bytes() const;
};

// One trusted root: its subject name DER and P-256 key.
struct RootAnchor {
  std::vector<uint8_t> subject_der;
  std::shared_ptr<const EcPublicKey> key;
};

class AppleSeVerifier;

class AppleSeVerifierBuilder {
 public:
  // Adds a trusted root from its DER certificate. Errors: "certificate is not
  // valid X.509 DER", the key errors of `cert_p256_key`, "root subject DN".
  // No CA, validity or self-signature test is made.
  std::expected<AppleSeVerifierBuilder, AttestationError> trust_root_der(
      std::span<const uint8_t> der) &&;
  AppleSeVerifierBuilder& bless_binary(std::string hash);
  // Challenge enforcement, clock and maximum report age (off, wall clock,
  // 300 s by default). With enforcement on, the verifier's `challenges()`
  // issues the nonces reports must answer.
  AppleSeVerifierBuilder& freshness(FreshnessOptions options);
  std::shared_ptr<AppleSeVerifier> build() &&;

 private:
  std::vector<RootAnchor> roots_;
  std::set<std::string> blessed_;
  FreshnessOptions freshness_;
};

class AppleSeVerifier final : public AttestationVerifier {
 public:
  AppleSeVerifier(std::vector<RootAnchor> roots, const std::set<std::string>& blessed,
                  FreshnessOptions freshness);

  AttestationRoot root() const override { return AttestationRoot::kAppleSe; }
  VerifyResult verify(const SignedAttestation& envelope) const override;

  bool is_blessed(std::string_view hash) const { return blessed_.contains(hash); }
  std::set<std::string> blessed_snapshot() const { return blessed_.snapshot(); }
  void replace_blessed(const std::set<std::string>& hashes) { blessed_.replace(hashes); }
  ChallengeBook& challenges() { return book_; }

 private:
  std::vector<RootAnchor> roots_;
  ChallengeBook book_;
  BlessedSet blessed_;
};

// The report's challenge nonce, without any verification; none when the
// envelope is for another root or its report is not an AttestationDoc.
std::optional<std::vector<uint8_t>> report_challenge_nonce(const SignedAttestation& envelope);

// ---- chain rules, over parsed certificates

// "issuer DN" / "subject DN" (kMalformed) when a name cannot be encoded.
std::expected<std::vector<uint8_t>, AttestationError> issuer_der(const Certificate& cert);
std::expected<std::vector<uint8_t>, AttestationError> subject_der(const Certificate& cert);
// "subject public key bit string", "subject key is not a P-256 point".
std::expected<EcPublicKey, AttestationError> cert_p256_key(const Certificate& cert);
// The certificate's signature by `key`, always read as ECDSA P-256/SHA-256.
std::expected<void, AttestationError> verify_signed_by(const Certificate& cert,
                                                       const EcPublicKey& key);
// Whether the certificate at chain index `index` (from the leaf) may issue.
std::expected<void, AttestationError> enforce_ca_constraints(const Certificate& cert, size_t index);
// The chain walk; true when anchored at one of `roots`.
std::expected<bool, AttestationError> walk(std::span<const ArrayBytes> chain,
                                           std::span<const uint8_t> device_key, uint64_t now,
                                           std::span<const RootAnchor> roots);

}  // namespace quorvane::attestation

// The Intel TDX verifier: an IntelTdxReport (host TDX report, build hash,
// TLS key fingerprint, quote signing key) signed with Ed25519 by its quote
// signing key over canonical signing bytes.
//
// Trust: Hardware only when trusted quote-signing keys are configured and
// the report's key is one of them; with none configured the result is
// SelfSigned, never more. TDX reports carry no challenge nonce or issue
// time, so this verifier has no freshness check.
//
//   IntelTdxVerifierBuilder b;
//   b.bless_binary(hash);
//   auto verifier = std::move(b).build();
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "attestation/nvidia_cc_report.h"
#include "attestation/verifier.h"

namespace quorvane::attestation {

struct IntelTdxReport {
  HostTeeReport host;
  std::string binary_hash;
  protocol::SpkiFingerprint tls_spki_sha256;
  std::vector<uint8_t> quote_signing_key;
  static constexpr std::string_view kName = "IntelTdxReport";
  static constexpr auto kFields =
      wire::fields(wire::field("host", &IntelTdxReport::host),
                   wire::field("binary_hash", &IntelTdxReport::binary_hash),
                   wire::field("tls_spki_sha256", &IntelTdxReport::tls_spki_sha256),
                   wire::field("quote_signing_key", &IntelTdxReport::quote_signing_key));
  bool operator==(const IntelTdxReport&) const = default;

  std::vector<uint8_t> signing_bytes() const;
};

class IntelTdxVerifier;

class IntelTdxVerifierBuilder {
 public:
  IntelTdxVerifierBuilder& trust_quote_key(std::vector<uint8_t> key);
  IntelTdxVerifierBuilder& pin_measurement(std::string measurement);
  IntelTdxVerifierBuilder& bless_binary(std::string hash);
  std::shared_ptr<IntelTdxVerifier> build() &&;

 private:
  std::set<std::vector<uint8_t>> keys_;
  std::set<std::string> pinned_;
  std::set<std::string> blessed_;
};

class IntelTdxVerifier final : public AttestationVerifier {
 public:
  IntelTdxVerifier(std::set<std::vector<uint8_t>> keys, std::set<std::string> pinned,
                   const std::set<std::string>& blessed)
      : keys_(std::move(keys)), pinned_(std::move(pinned)), blessed_(blessed) {}

  AttestationRoot root() const override { return AttestationRoot::kIntelTdx; }
  VerifyResult verify(const SignedAttestation& envelope) const override;
  void replace_blessed(const std::set<std::string>& hashes) { blessed_.replace(hashes); }

 private:
  std::set<std::vector<uint8_t>> keys_;
  std::set<std::string> pinned_;
  BlessedSet blessed_;
};

}  // namespace quorvane::attestation

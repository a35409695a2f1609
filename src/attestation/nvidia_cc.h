// The NVIDIA confidential-computing verifier: the GPU device key's Ed25519
// signature over the report's signing bytes, confidential mode, the host
// TEE's binding of the device id, pinned firmware measurements, the NVLink
// domain claim, the Ed25519 link chain up to a trusted NVIDIA root key, the
// blessed build, and freshness.
//
// Trust: Hardware only when at least one trusted root key is configured and
// the chain reaches it; with no root configured the chain is not examined
// and the result is SelfSigned, never more. No root key is built in.
//
//   NvidiaCcVerifierBuilder b;
//   auto with_root = std::move(b).trust_root_bytes(root_key);
//   with_root->bless_binary(hash);
//   auto verifier = std::move(*with_root).build();
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "attestation/nvidia_cc_report.h"
#include "attestation/verifier.h"

namespace quorvane::attestation {

class NvidiaCcVerifier;

class NvidiaCcVerifierBuilder {
 public:
  // Adds a trusted root key (32 bytes that decode as an Ed25519 point);
  // Malformed "NVIDIA root key invalid" otherwise. No small-order test here.
  std::expected<NvidiaCcVerifierBuilder, AttestationError> trust_root_bytes(
      std::span<const uint8_t> key) &&;
  NvidiaCcVerifierBuilder& pin_measurement(GpuMeasurements m);
  NvidiaCcVerifierBuilder& bless_binary(std::string hash);
  NvidiaCcVerifierBuilder& freshness(FreshnessOptions options);
  std::shared_ptr<NvidiaCcVerifier> build() &&;

 private:
  std::vector<Ed25519Key> roots_;
  std::set<GpuMeasurements> pinned_;
  std::set<std::string> blessed_;
  FreshnessOptions freshness_;
};

class NvidiaCcVerifier final : public AttestationVerifier {
 public:
  NvidiaCcVerifier(std::vector<Ed25519Key> roots, std::set<GpuMeasurements> pinned,
                   const std::set<std::string>& blessed, FreshnessOptions freshness);

  AttestationRoot root() const override { return AttestationRoot::kNvidiaCc; }
  VerifyResult verify(const SignedAttestation& envelope) const override;

  void replace_blessed(const std::set<std::string>& hashes) { blessed_.replace(hashes); }
  ChallengeBook& challenges() { return book_; }

 private:
  std::vector<Ed25519Key> roots_;
  std::set<GpuMeasurements> pinned_;
  BlessedSet blessed_;
  ChallengeBook book_;
};

// The link-chain walk: at most 8 links, the leaf's subject the device id,
// every link signature, the links' connection, CA flags above the leaf, and
// the last issuer among `roots`.
std::expected<void, AttestationError> walk_links(std::span<const CertLink> chain,
                                                 std::span<const Ed25519Key> roots,
                                                 std::span<const uint8_t> device_id);

}  // namespace quorvane::attestation

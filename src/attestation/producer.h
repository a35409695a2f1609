// The node's side of Secure Enclave attestation: the signer that holds the
// device key, the producer that binds it to the certificate chain for that
// key, and the self-provisioned three-level chain (root, intermediate,
// device) a node makes when it has no device key yet.
//
//   auto bundle = provision_self_signed("QuorVane Self-Provisioned");
//   auto producer = AppleSeProducer::from_bundle(bundle.device_key_der, bundle.chain);
//   doc.report.device_id = producer->device_id();
//   envelope.signature = *producer->signer().sign(doc.report_signing_bytes());
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "attestation/attestation_error.h"
#include "attestation/cert_builder.h"
#include "attestation/ecdsa.h"

namespace quorvane::attestation {

// Whatever holds a node's P-256 device key and signs reports with it.
class ReportSigner {
 public:
  virtual ~ReportSigner() = default;
  // The device public key as a SEC1 point.
  virtual std::span<const uint8_t> public_point() const = 0;
  // The DER ECDSA signature of `message` (SHA-256).
  virtual std::expected<std::vector<uint8_t>, AttestationError> sign(
      std::span<const uint8_t> message) const = 0;
};

// The device key in memory, signing deterministically (RFC 6979).
class SoftwareSigner final : public ReportSigner {
 public:
  // Any problem gives Malformed "device signing key is not PKCS#8 P-256".
  static std::expected<SoftwareSigner, AttestationError> from_pkcs8_der(
      std::span<const uint8_t> der);

  std::span<const uint8_t> public_point() const override { return key_.public_point(); }
  std::expected<std::vector<uint8_t>, AttestationError> sign(
      std::span<const uint8_t> message) const override;

 private:
  explicit SoftwareSigner(P256PrivateKey key) : key_(std::move(key)) {}
  P256PrivateKey key_;
};

class AppleSeProducer {
 public:
  // Binds the signer to the chain whose leaf certifies its key. Errors:
  // "empty attestation chain", "certificate is not valid X.509 DER",
  // "subject public key bit string" (Malformed), and ChainBroken "signer
  // public key does not match the leaf cert it presents". Only the leaf is
  // read.
  static std::expected<AppleSeProducer, AttestationError> from_signer(
      std::unique_ptr<ReportSigner> signer, std::vector<std::vector<uint8_t>> chain);
  static std::expected<AppleSeProducer, AttestationError> from_bundle(
      std::span<const uint8_t> device_key_der, std::vector<std::vector<uint8_t>> chain);

  const std::vector<std::vector<uint8_t>>& chain() const { return chain_; }
  const std::vector<uint8_t>& device_id() const { return device_id_; }
  const ReportSigner& signer() const { return *signer_; }

 private:
  AppleSeProducer() = default;
  std::vector<std::vector<uint8_t>> chain_;
  std::vector<uint8_t> device_id_;
  std::unique_ptr<ReportSigner> signer_;
};

struct SelfProvisionedBundle {
  std::vector<uint8_t> root_der;
  // The device certificate, then the intermediate.
  std::vector<std::vector<uint8_t>> chain;
  // PKCS#8 DER of the device key.
  std::vector<uint8_t> device_key_der;
};

// Parameters of a CA certificate named `common_name`: subject = issuer
// pattern filled by the caller, cA TRUE without a path length (critical),
// the default validity window, no subject alternative names.
CertSpec ca_params(const std::string& common_name);

// A fresh root, intermediate and device key with their certificates
// (ECDSA P-256/SHA-256, 1975-4096 validity). The root and intermediate
// private keys are gone when this returns. Throws Panic naming the failed
// step ("root key", "self-sign root", "intermediate key", "sign
// intermediate", "device key", "cert params", "sign device") should the
// generator fail, e.g. for a label that is not ASCII.
SelfProvisionedBundle provision_self_signed(const std::string& label);

}  // namespace quorvane::attestation

#include "attestation/producer.h"

#include "attestation/x509.h"
#include "base/panic.h"
#include "platform/random.h"

namespace quorvane::attestation {

std::expected<SoftwareSigner, AttestationError> SoftwareSigner::from_pkcs8_der(
    std::span<const uint8_t> der) {
  auto key = P256PrivateKey::from_pkcs8_der(der);
  if (!key)
    return std::unexpected(AttestationError::malformed("device signing key is not PKCS#8 P-256"));
  return SoftwareSigner(std::move(*key));
}

std::expected<std::vector<uint8_t>, AttestationError> SoftwareSigner::sign(
    std::span<const uint8_t> message) const {
  return key_.sign_sha256(message);
}

std::expected<AppleSeProducer, AttestationError> AppleSeProducer::from_signer(
    std::unique_ptr<ReportSigner> signer, std::vector<std::vector<uint8_t>> chain) {
  if (chain.empty()) return std::unexpected(AttestationError::malformed("empty attestation chain"));
  auto leaf = Certificate::parse(chain[0]);
  if (!leaf)
    return std::unexpected(AttestationError::malformed("certificate is not valid X.509 DER"));
  auto bits = der::whole_bytes_of_bit_string(leaf->key_bits());
  if (!bits) return std::unexpected(AttestationError::malformed("subject public key bit string"));
  const auto point = signer->public_point();
  if (!std::equal(bits->begin(), bits->end(), point.begin(), point.end())) {
    return std::unexpected(AttestationError::chain_broken(
        "signer public key does not match the leaf cert it presents"));
  }
  AppleSeProducer p;
  p.device_id_.assign(bits->begin(), bits->end());
  p.chain_ = std::move(chain);
  p.signer_ = std::move(signer);
  return p;
}

std::expected<AppleSeProducer, AttestationError> AppleSeProducer::from_bundle(
    std::span<const uint8_t> device_key_der, std::vector<std::vector<uint8_t>> chain) {
  auto signer = SoftwareSigner::from_pkcs8_der(device_key_der);
  if (!signer) return std::unexpected(signer.error());
  return from_signer(std::make_unique<SoftwareSigner>(std::move(*signer)), std::move(chain));
}

CertSpec ca_params(const std::string& common_name) {
  CertSpec spec;
  spec.subject.common_name = common_name;
  spec.issuer.common_name = common_name;
  spec.extensions.push_back(basic_constraints_ext(true, std::nullopt, true));
  return spec;
}

namespace {

uint64_t random_serial() {
  uint64_t s;
  platform::fill_random(std::span(reinterpret_cast<uint8_t*>(&s), sizeof s),
                        "could not retrieve random bytes for a certificate serial: ");
  // Positive and non-zero.
  return (s & 0x7FFFFFFFFFFFFFFFull) | 1;
}

P256PrivateKey key_for(const char* step) {
  try {
    return P256PrivateKey::generate();
  } catch (const Panic& e) {
    throw Panic(std::string(step) + ": " + e.what());
  }
}

std::vector<uint8_t> sign_or_panic(const CertSpec& spec, const P256PrivateKey& subject,
                                   const P256PrivateKey& issuer, const char* step) {
  auto der = build_certificate(spec, subject.pkey(), issuer.pkey());
  if (!der) throw Panic(std::string(step) + ": " + der.error());
  return *der;
}

}  // namespace

SelfProvisionedBundle provision_self_signed(const std::string& label) {
  auto root_key = key_for("root key");
  CertSpec root = ca_params(label + " Root CA");
  root.serial = random_serial();
  auto root_der = sign_or_panic(root, root_key, root_key, "self-sign root");

  auto inter_key = key_for("intermediate key");
  CertSpec inter = ca_params(label + " Intermediate");
  inter.issuer = root.subject;
  inter.serial = random_serial();
  auto inter_der = sign_or_panic(inter, inter_key, root_key, "sign intermediate");

  auto device_key = key_for("device key");
  const std::string device_name = label + " device";
  auto san = dns_san_ext(device_name);
  if (!san) throw Panic("cert params: the label is not a DNS name");
  CertSpec device;
  device.subject.common_name = device_name;
  device.issuer = inter.subject;
  device.serial = random_serial();
  device.extensions.push_back(*san);
  auto device_der = sign_or_panic(device, device_key, inter_key, "sign device");

  return SelfProvisionedBundle{std::move(root_der),
                               {std::move(device_der), std::move(inter_der)},
                               device_key.to_pkcs8_der()};
}

}  // namespace quorvane::attestation

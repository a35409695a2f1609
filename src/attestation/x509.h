// Parsed X.509 certificates (OpenSSL underneath) with the reads the
// attestation verifiers need: names as DER, validity in seconds, the subject
// key's bit string, extensions by object identifier, and the exact
// to-be-signed bytes and signature.
//
//   auto cert = Certificate::parse(der);
//   if (!cert) return malformed("certificate is not valid X.509 DER");
//   auto subject = cert->subject_der();
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "attestation/der.h"

struct x509_st;

namespace quorvane::attestation {

// Object identifiers in dotted text.
inline constexpr std::string_view kOidBasicConstraints = "2.5.29.19";
inline constexpr std::string_view kOidKeyUsage = "2.5.29.15";

struct CertExtension {
  std::string oid;
  bool critical = false;
  std::vector<uint8_t> value;  // the content of the extnValue OCTET STRING
};

class Certificate {
 public:
  // Exactly one DER certificate: OpenSSL must accept it and consume every
  // byte. Returns none otherwise.
  static std::optional<Certificate> parse(std::span<const uint8_t> der);

  Certificate(Certificate&&) noexcept;
  Certificate& operator=(Certificate&&) noexcept;
  ~Certificate();

  // DER of the issuer and subject names as they were received.
  std::optional<std::vector<uint8_t>> issuer_der() const;
  std::optional<std::vector<uint8_t>> subject_der() const;
  // Validity in whole seconds since the Unix epoch (times before it read 0).
  uint64_t not_before() const { return not_before_; }
  uint64_t not_after() const { return not_after_; }
  // The subject key's BIT STRING element and the to-be-signed element.
  const der::Element& key_bits() const { return key_bits_; }
  std::span<const uint8_t> tbs_der() const { return parts_.tbs.whole; }
  // The certificate's outer signature BIT STRING and algorithm element.
  const der::Element& signature_bits() const { return parts_.signature; }
  std::span<const uint8_t> outer_signature_algorithm() const {
    return parts_.signature_algorithm.whole;
  }
  // The signature algorithm inside the to-be-signed part (its DER).
  std::span<const uint8_t> inner_signature_algorithm() const { return inner_sig_alg_; }
  // Every extension in certificate order.
  const std::vector<CertExtension>& extensions() const { return extensions_; }
  // The values of all extensions with this object identifier, in order.
  std::vector<const CertExtension*> extensions_with(std::string_view oid) const;

  std::span<const uint8_t> der() const { return der_; }

 private:
  Certificate() = default;
  std::vector<uint8_t> der_;
  x509_st* x_ = nullptr;
  der::CertParts parts_;
  der::Element key_bits_;
  std::span<const uint8_t> inner_sig_alg_;
  uint64_t not_before_ = 0;
  uint64_t not_after_ = 0;
  std::vector<CertExtension> extensions_;
};

// The content bytes of DER-encoded object identifier text ("1.2.3" ->
// 2a 03). Empty for text that is not an OID.
std::vector<uint8_t> oid_der(std::string_view dotted);

}  // namespace quorvane::attestation

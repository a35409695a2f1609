// Test support: local authorities built with OpenSSL (P-256 and P-384 keys,
// certificates through cert_builder) and small byte helpers. Included by
// tests only.
#pragma once

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "attestation/cert_builder.h"
#include "attestation/der.h"
#include "attestation/ecdsa.h"
#include "base/hex.h"

namespace quorvane::attestation::testing {

inline std::vector<uint8_t> unhex(std::string_view hex) { return *hex_decode(hex); }
inline std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// An OpenSSL EC key pair of either curve.
struct TestKey {
  PkeyPtr pkey;
  static TestKey generate(Curve curve) {
    return TestKey{PkeyPtr(EVP_EC_gen(curve == Curve::kP256 ? "P-256" : "P-384"))};
  }
  std::vector<uint8_t> public_point() const {
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len);
    std::vector<uint8_t> out(len);
    EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, out.data(), len, &len);
    return out;
  }
  // Signs SHA-256 (or SHA-384) of msg; DER signature.
  std::vector<uint8_t> sign(std::span<const uint8_t> msg, int digest_bits = 256) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, digest_bits == 384 ? EVP_sha384() : EVP_sha256(), nullptr,
                       pkey.get());
    EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size());
    std::vector<uint8_t> out(len);
    EVP_DigestSign(ctx, out.data(), &len, msg.data(), msg.size());
    out.resize(len);
    EVP_MD_CTX_free(ctx);
    return out;
  }
};

inline std::vector<uint8_t> cert(const CertSpec& spec, evp_pkey_st* subject, evp_pkey_st* issuer) {
  auto der = build_certificate(spec, subject, issuer);
  if (!der) throw std::runtime_error(der.error());
  return *der;
}

inline CertSpec spec(std::string subject, std::string issuer) {
  CertSpec s;
  s.subject.common_name = std::move(subject);
  s.issuer.common_name = std::move(issuer);
  return s;
}

// Flips the last byte of a certificate's signature (its DER stays valid).
inline std::vector<uint8_t> with_garbled_signature(std::vector<uint8_t> cert_der) {
  auto parts = der::walk_certificate(cert_der);
  const auto* end = parts->signature.whole.data() + parts->signature.whole.size();
  cert_der[static_cast<size_t>(end - cert_der.data()) - 1] ^= 0x01;
  return cert_der;
}

}  // namespace quorvane::attestation::testing

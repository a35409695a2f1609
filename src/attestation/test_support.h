// Test support: local authorities built with OpenSSL (P-256 and P-384 keys,
// certificates through cert_builder), ed25519 keys and NVIDIA chain links
// made from a fill byte, signed envelopes of a self-provisioned Secure
// Enclave node, the runner of the verifiers' row tables with the freshness
// rows they share, and small byte helpers. Included by tests and benchmarks
// only.
#pragma once

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "attestation/apple_se.h"
#include "attestation/cert_builder.h"
#include "attestation/der.h"
#include "attestation/ecdsa.h"
#include "attestation/nvidia_cc_report.h"
#include "attestation/producer.h"
#include "attestation/verifier.h"
#include "base/hex.h"
#include "crypto/ed25519.h"
#include "wire/wire.h"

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

// An ed25519 seed of 32 copies of `fill`, its public key and its signatures.
inline crypto::Ed25519Seed seed(uint8_t fill) {
  crypto::Ed25519Seed s{};
  s.fill(fill);
  return s;
}
inline std::vector<uint8_t> pub(const crypto::Ed25519Seed& s) {
  auto p = crypto::ed25519_public(s);
  return {p.begin(), p.end()};
}
inline std::vector<uint8_t> sign(const crypto::Ed25519Seed& s, std::span<const uint8_t> message) {
  auto sig = crypto::sign_ed25519(s, message);
  return {sig.begin(), sig.end()};
}

// The NVIDIA chain link in which `issuer` certifies `subject`.
inline CertLink link(const crypto::Ed25519Seed& subject, const crypto::Ed25519Seed& issuer,
                     bool subject_is_ca) {
  CertLink l{pub(subject), pub(issuer), subject_is_ca, {}};
  l.signature = sign(issuer, l.message());
  return l;
}

// An NVIDIA envelope: doc as JSON text, signed by the GPU's device key over
// the signing bytes of its report.
inline SignedAttestation nvidia_envelope(const NvidiaCcDoc& doc, const crypto::Ed25519Seed& device,
                                         AttestationRoot root, std::string binary_hash) {
  return SignedAttestation{root, std::move(binary_hash), bytes_of(wire::to_json(doc)),
                           sign(device, signing_bytes(doc.report))};
}

// A Secure Enclave envelope from a self-provisioned node: a report of binary
// "b" with every platform measurement passed and no chip family, the
// producer's chain, signed by its device key.
inline SignedAttestation self_provisioned_envelope(const AppleSeProducer& producer) {
  AttestationDoc doc;
  doc.report.device_id = producer.device_id();
  doc.report.binary_hash = "b";
  doc.report.measurement = {true, true, true, std::nullopt};
  for (const auto& c : producer.chain()) doc.chain.push_back({c});
  return SignedAttestation{AttestationRoot::kAppleSe, "b", doc.to_bytes(),
                           *producer.signer().sign(doc.report_signing_bytes())};
}

// Runs a verifier's table of rows ({name, mutate, error, level}), each on a
// fresh `valid_case()`: `run(case)` verifies the mutated case. A row with an
// empty `error` must be accepted at its `level` and then pass
// `accepted(case, result)`; any other row must be refused with exactly its
// `error`.
template <class Rows, class MakeCase, class Run, class Accepted>
void check_rows(const Rows& rows, MakeCase valid_case, Run run, Accepted accepted) {
  for (const auto& row : rows) {
    auto c = valid_case();
    row.mutate(c);
    VerifyResult got = run(c);
    if (row.error.empty()) {
      ASSERT_TRUE(got) << row.name << ": " << got.error().message();
      EXPECT_EQ(got->trust_level, row.level) << row.name;
      accepted(c, *got);
    } else {
      ASSERT_FALSE(got) << row.name;
      EXPECT_EQ(got.error().message(), row.error) << row.name;
    }
  }
}

// The rows of a verifier that checks freshness with enforcement on, the
// clock reading `now`: a stale report, a nonce that is not 32 bytes (the valid
// case's must not be), a nonce never issued, and an issued one (accepted,
// kHardware). Case holds `fresh` (FreshnessOptions), `issue_nonce` (draw the
// report's nonce from the verifier) and `doc.report`.
template <class Row, class Case>
std::vector<Row> enforced_freshness_rows(uint64_t now) {
  return {
      {"enforced: stale",
       [now](Case& c) {
         c.fresh.enforce = true;
         c.issue_nonce = true;
         c.doc.report.issued_at_unix = now - 301;
       },
       "attestation is stale: age 301s exceeds max 300s"},
      {"enforced: short nonce", [](Case& c) { c.fresh.enforce = true; },
       "attestation report malformed: challenge nonce is not 32 bytes"},
      {"enforced: unknown nonce",
       [](Case& c) {
         c.fresh.enforce = true;
         c.doc.report.challenge_nonce.assign(32, 9);
       },
       "attestation does not answer an outstanding freshness challenge"},
      {"enforced: issued nonce",
       [](Case& c) {
         c.fresh.enforce = true;
         c.issue_nonce = true;
       },
       "", TrustLevel::kHardware},
  };
}

}  // namespace quorvane::attestation::testing

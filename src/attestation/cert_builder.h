// Making X.509 certificates (OpenSSL underneath): version 3, names of one
// common name, a validity window in seconds, extensions given as DER values,
// signed with ECDSA. The self-provisioned node chains are made with it, and
// tests use it to build local authorities whose certificates exercise every
// check of the verifiers.
//
//   CertSpec spec;
//   spec.subject = {"Example Root CA"};
//   spec.issuer = spec.subject;
//   spec.extensions.push_back(basic_constraints_ext(true, std::nullopt, true));
//   auto der = build_certificate(spec, root_key.pkey(), root_key.pkey());
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

struct evp_pkey_st;

namespace quorvane::attestation {

// 1975-01-01 00:00:00 UTC and 4096-01-01 00:00:00 UTC.
inline constexpr int64_t kDefaultNotBefore = 157766400;
inline constexpr int64_t kDefaultNotAfter = 67090118400;

struct NameSpec {
  std::string common_name;
  // The ASN.1 string type of the common name.
  enum class Type : uint8_t { kUtf8, kPrintable } type = Type::kUtf8;
};

struct ExtensionSpec {
  std::string oid;  // dotted
  bool critical = false;
  std::vector<uint8_t> value;  // DER placed inside the extnValue OCTET STRING
};

struct CertSpec {
  NameSpec subject;
  NameSpec issuer;
  int64_t not_before = kDefaultNotBefore;
  int64_t not_after = kDefaultNotAfter;
  uint64_t serial = 1;
  std::vector<ExtensionSpec> extensions;
  // Digest of the ECDSA signature: 256 (SHA-256) or 384 (SHA-384).
  int digest_bits = 256;
};

// The DER certificate for `subject_key`'s public key, signed by
// `issuer_key`; an error text naming what failed otherwise.
std::expected<std::vector<uint8_t>, std::string> build_certificate(const CertSpec& spec,
                                                                   evp_pkey_st* subject_key,
                                                                   evp_pkey_st* issuer_key);

// basicConstraints: cA and an optional pathLenConstraint.
ExtensionSpec basic_constraints_ext(bool ca, std::optional<uint8_t> path_len, bool critical);
// keyUsage with the given named bits set (0 digitalSignature .. 5 keyCertSign).
ExtensionSpec key_usage_ext(std::initializer_list<int> bits);
// subjectAltName with one dNSName; an error for a name that is not ASCII.
std::expected<ExtensionSpec, std::string> dns_san_ext(const std::string& dns_name);

}  // namespace quorvane::attestation

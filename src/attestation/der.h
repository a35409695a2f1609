// A minimal DER walk: element headers (single-byte tags, definite lengths of
// at most four length octets) over a byte span. It never allocates and reads
// only headers, so it is safe on any input. Certificate parsing proper is
// OpenSSL's (x509.h); this walk finds the exact bytes of the parts that are
// hashed or signed (the SubjectPublicKeyInfo, the TBSCertificate).
//
//   der::Element cert;
//   if (auto e = der::read(bytes, cert); !e) return e.error();
//   // cert.whole: tag, length and contents; cert.contents: contents only
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace quorvane::attestation::der {

struct Element {
  uint8_t tag = 0;
  std::span<const uint8_t> whole;     // header and contents
  std::span<const uint8_t> contents;  // contents only
};

// Reads the element at the front of `in`. Refusals (constant texts):
// "element header truncated", "indefinite length is not valid DER",
// "length too large", "length octets truncated", "element truncated".
std::expected<Element, std::string_view> read(std::span<const uint8_t> in);

// The parts of a certificate located by the walk.
struct CertParts {
  Element tbs;
  Element spki;
  Element signature_algorithm;
  Element signature;  // the BIT STRING
};

// Walks Certificate -> TBSCertificate -> subjectPublicKeyInfo. Errors are
// the texts of read() and "expected a SEQUENCE",
// "subjectPublicKeyInfo is not a SEQUENCE". Bytes after the certificate are
// ignored. `signature_algorithm` and `signature` are filled when present
// (zero-length spans otherwise); only the SPKI path is required.
std::expected<CertParts, std::string_view> walk_certificate(std::span<const uint8_t> cert);

// The content of a BIT STRING element as whole bytes: fails when the
// unused-bits count is not 0 or the element is not a BIT STRING.
std::expected<std::span<const uint8_t>, std::string_view> whole_bytes_of_bit_string(
    const Element& bit_string);

// The BIT STRING of a SubjectPublicKeyInfo (its second element).
std::expected<Element, std::string_view> spki_bit_string(const Element& spki);

}  // namespace quorvane::attestation::der

#include "attestation/der.h"

namespace quorvane::attestation::der {

std::expected<Element, std::string_view> read(std::span<const uint8_t> in) {
  const size_t r = in.size();
  if (r < 2) return std::unexpected("element header truncated");
  const uint8_t first_len = in[1];
  size_t header = 2;
  uint64_t len = first_len;
  if (first_len & 0x80) {
    const size_t n = first_len & 0x7F;
    if (n == 0) return std::unexpected("indefinite length is not valid DER");
    if (n > 4) return std::unexpected("length too large");
    if (r < 2 + n) return std::unexpected("length octets truncated");
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    header = 2 + n;
  }
  if (header + len > r) return std::unexpected("element truncated");
  Element e;
  e.tag = in[0];
  e.whole = in.subspan(0, header + len);
  e.contents = in.subspan(header, len);
  return e;
}

std::expected<CertParts, std::string_view> walk_certificate(std::span<const uint8_t> bytes) {
  auto cert = read(bytes);
  if (!cert) return std::unexpected(cert.error());
  if (cert->tag != 0x30) return std::unexpected("expected a SEQUENCE");
  auto tbs = read(cert->contents);
  if (!tbs) return std::unexpected(tbs.error());
  if (tbs->tag != 0x30) return std::unexpected("expected a SEQUENCE");
  CertParts parts;
  parts.tbs = *tbs;

  std::span<const uint8_t> rest = tbs->contents;
  if (!rest.empty() && rest[0] == 0xA0) {
    auto version = read(rest);
    if (!version) return std::unexpected(version.error());
    rest = rest.subspan(version->whole.size());
  }
  // serialNumber, signature, issuer, validity, subject.
  for (int i = 0; i < 5; ++i) {
    auto skipped = read(rest);
    if (!skipped) return std::unexpected(skipped.error());
    rest = rest.subspan(skipped->whole.size());
  }
  auto spki = read(rest);
  if (!spki) return std::unexpected(spki.error());
  if (spki->tag != 0x30) return std::unexpected("subjectPublicKeyInfo is not a SEQUENCE");
  parts.spki = *spki;

  std::span<const uint8_t> after_tbs = cert->contents.subspan(tbs->whole.size());
  if (auto alg = read(after_tbs)) {
    parts.signature_algorithm = *alg;
    if (auto sig = read(after_tbs.subspan(alg->whole.size()))) parts.signature = *sig;
  }
  return parts;
}

std::expected<std::span<const uint8_t>, std::string_view> whole_bytes_of_bit_string(
    const Element& bit_string) {
  if (bit_string.tag != 0x03 || bit_string.contents.empty()) {
    return std::unexpected("not a BIT STRING");
  }
  if (bit_string.contents[0] != 0) return std::unexpected("unused bits in BIT STRING");
  return bit_string.contents.subspan(1);
}

std::expected<Element, std::string_view> spki_bit_string(const Element& spki) {
  auto alg = read(spki.contents);
  if (!alg) return std::unexpected(alg.error());
  auto bits = read(spki.contents.subspan(alg->whole.size()));
  if (!bits) return std::unexpected(bits.error());
  if (bits->tag != 0x03) return std::unexpected("not a BIT STRING");
  return *bits;
}

}  // namespace quorvane::attestation::der

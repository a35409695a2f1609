#include "attestation/apple_se.h"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include "attestation/canonical_json.h"
#include "wire/wire.h"

namespace quorvane::attestation {
namespace {

using protocol::ChipApple;
using protocol::ChipFamily;
using protocol::ChipNvidia;

template <class E>
std::string_view spelling(E v) {
  return wire_enum(E{}).alts[static_cast<size_t>(v)].json;
}

void write_chip_family(CanonicalJson& j, const std::optional<ChipFamily>& family) {
  if (!family) {
    j.null();
    return;
  }
  j.begin_object();
  if (const auto* apple = std::get_if<ChipApple>(&*family)) {
    j.key("apple");
    j.begin_object();
    j.key("generation");
    j.string(spelling(apple->generation));
    j.key("variant");
    j.string(spelling(apple->variant));
    j.end_object();
  } else {
    const auto& nvidia = std::get<ChipNvidia>(*family);
    j.key("nvidia");
    j.begin_object();
    j.key("arch");
    j.string(spelling(nvidia.arch));
    j.end_object();
  }
  j.end_object();
}

void write_report(CanonicalJson& j, const AppleSeReport& r) {
  j.begin_object();
  j.key("device_id");
  j.bytes(r.device_id);
  j.key("binary_hash");
  j.string(r.binary_hash);
  j.key("tls_spki_sha256");
  j.bytes(r.tls_spki_sha256.bytes);
  j.key("measurement");
  j.begin_object();
  j.key("sip");
  j.boolean(r.measurement.sip);
  j.key("secure_boot");
  j.boolean(r.measurement.secure_boot);
  j.key("ssv");
  j.boolean(r.measurement.ssv);
  j.key("chip_family");
  write_chip_family(j, r.measurement.chip_family);
  j.end_object();
  j.key("challenge_nonce");
  j.bytes(r.challenge_nonce);
  j.key("issued_at_unix");
  j.u64(r.issued_at_unix);
  j.end_object();
}

std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

AttestationError malformed(std::string text) {
  return AttestationError::malformed(std::move(text));
}

}  // namespace

std::vector<uint8_t> AttestationDoc::report_signing_bytes() const {
  CanonicalJson j;
  write_report(j, report);
  return j.take();
}

std::vector<uint8_t> AttestationDoc::to_bytes() const {
  CanonicalJson j;
  j.begin_object();
  j.key("report");
  write_report(j, report);
  j.key("chain");
  j.begin_array();
  for (const auto& c : chain) {
    j.element();
    j.bytes(c.bytes);
  }
  j.end_array();
  j.end_object();
  return j.take();
}

// ------------------------------------------------------------ chain rules

std::expected<std::vector<uint8_t>, AttestationError> issuer_der(const Certificate& cert) {
  auto d = cert.issuer_der();
  if (!d) return std::unexpected(malformed("issuer DN"));
  return *d;
}

std::expected<std::vector<uint8_t>, AttestationError> subject_der(const Certificate& cert) {
  auto d = cert.subject_der();
  if (!d) return std::unexpected(malformed("subject DN"));
  return *d;
}

std::expected<EcPublicKey, AttestationError> cert_p256_key(const Certificate& cert) {
  auto bits = der::whole_bytes_of_bit_string(cert.key_bits());
  if (!bits) return std::unexpected(malformed("subject public key bit string"));
  auto key = EcPublicKey::from_sec1(Curve::kP256, *bits);
  if (!key) return std::unexpected(malformed("subject key is not a P-256 point"));
  return std::move(*key);
}

std::expected<void, AttestationError> verify_signed_by(const Certificate& cert,
                                                       const EcPublicKey& key) {
  // The to-be-signed bytes are the TBSCertificate element exactly as parsed
  // (DER re-encodes to the same bytes).
  const auto tbs = cert.tbs_der();
  auto bits = der::whole_bytes_of_bit_string(cert.signature_bits());
  if (!bits) return std::unexpected(malformed("certificate signature bit string"));
  if (!parse_der_signature(*bits)) {
    return std::unexpected(malformed("certificate signature is not ECDSA DER"));
  }
  if (!key.verify_sha256(tbs, *bits)) {
    return std::unexpected(AttestationError::chain_broken("certificate signature"));
  }
  return {};
}

std::expected<void, AttestationError> enforce_ca_constraints(const Certificate& cert,
                                                             size_t index) {
  auto bcs = cert.extensions_with(kOidBasicConstraints);
  if (bcs.empty()) {
    return std::unexpected(AttestationError::chain_broken(fmt::format(
        "issuer cert {} is not a CA (basicConstraints absent \u21d2 cA=FALSE)", index)));
  }
  const auto bc_undecodable = [&] {
    return std::unexpected(
        malformed(fmt::format("cert {} basicConstraints does not decode", index)));
  };
  if (bcs.size() > 1) return bc_undecodable();
  const unsigned char* p = bcs[0]->value.data();
  BASIC_CONSTRAINTS* bc =
      d2i_BASIC_CONSTRAINTS(nullptr, &p, static_cast<long>(bcs[0]->value.size()));
  if (bc == nullptr) return bc_undecodable();
  const bool consumed = p == bcs[0]->value.data() + bcs[0]->value.size();
  const bool ca = bc->ca != 0;
  std::optional<uint64_t> path_len;
  bool path_ok = true;
  if (bc->pathlen != nullptr) {
    uint64_t v = 0;
    path_ok = ASN1_INTEGER_get_uint64(&v, bc->pathlen) == 1;
    path_len = v;
  }
  BASIC_CONSTRAINTS_free(bc);
  if (!consumed || !path_ok) return bc_undecodable();
  if (!ca) {
    return std::unexpected(AttestationError::chain_broken(
        fmt::format("issuer cert {} is not a CA (basicConstraints cA=FALSE)", index)));
  }
  if (path_len && index - 1 > *path_len) {
    return std::unexpected(AttestationError::chain_broken(fmt::format(
        "issuer cert {} pathLenConstraint {} exceeded: {} intermediate(s) sit below it toward "
        "the leaf",
        index, *path_len, index - 1)));
  }

  auto kus = cert.extensions_with(kOidKeyUsage);
  if (kus.empty()) return {};
  const auto ku_undecodable = [&] {
    return std::unexpected(malformed(fmt::format("cert {} keyUsage does not decode", index)));
  };
  if (kus.size() > 1) return ku_undecodable();
  p = kus[0]->value.data();
  ASN1_BIT_STRING* ku = d2i_ASN1_BIT_STRING(nullptr, &p, static_cast<long>(kus[0]->value.size()));
  if (ku == nullptr) return ku_undecodable();
  const bool ku_consumed = p == kus[0]->value.data() + kus[0]->value.size();
  const bool cert_sign = ASN1_BIT_STRING_get_bit(ku, 5) == 1;
  ASN1_BIT_STRING_free(ku);
  if (!ku_consumed) return ku_undecodable();
  if (!cert_sign) {
    return std::unexpected(AttestationError::chain_broken(
        fmt::format("issuer cert {} keyUsage does not permit keyCertSign", index)));
  }
  return {};
}

std::expected<bool, AttestationError> walk(std::span<const ArrayBytes> chain,
                                           std::span<const uint8_t> device_key, uint64_t now,
                                           std::span<const RootAnchor> roots) {
  const size_t n = chain.size();
  if (n > kMaxChainLength) {
    return std::unexpected(AttestationError::chain_broken(
        fmt::format("chain length {} exceeds max {}", n, kMaxChainLength)));
  }
  if (n == 0) return std::unexpected(AttestationError::chain_broken("empty chain"));
  std::vector<Certificate> certs;
  certs.reserve(n);
  for (const auto& der : chain) {
    auto c = Certificate::parse(der.bytes);
    if (!c) return std::unexpected(malformed("certificate is not valid X.509 DER"));
    certs.push_back(std::move(*c));
  }

  auto leaf_bits = der::whole_bytes_of_bit_string(certs[0].key_bits());
  if (!leaf_bits) return std::unexpected(malformed("subject public key bit string"));
  if (!std::equal(leaf_bits->begin(), leaf_bits->end(), device_key.begin(), device_key.end())) {
    return std::unexpected(
        AttestationError::chain_broken("leaf cert subject key is not the report device id"));
  }

  for (size_t i = 0; i < n; ++i) {
    const uint64_t nb = certs[i].not_before(), na = certs[i].not_after();
    const uint64_t lo = nb > kValiditySkewSecs ? nb - kValiditySkewSecs : 0;
    const uint64_t hi = na > UINT64_MAX - kValiditySkewSecs ? UINT64_MAX : na + kValiditySkewSecs;
    if (now < lo || now > hi) {
      return std::unexpected(AttestationError::cert_expired(i, nb, na, now, kValiditySkewSecs));
    }
  }
  for (size_t i = 1; i < n; ++i) {
    if (auto r = enforce_ca_constraints(certs[i], i); !r) return std::unexpected(r.error());
  }
  for (size_t i = 0; i + 1 < n; ++i) {
    auto key = cert_p256_key(certs[i + 1]);
    if (!key) return std::unexpected(key.error());
    if (auto r = verify_signed_by(certs[i], *key); !r) return std::unexpected(r.error());
    auto issuer = issuer_der(certs[i]);
    if (!issuer) return std::unexpected(issuer.error());
    auto next_subject = subject_der(certs[i + 1]);
    if (!next_subject) return std::unexpected(next_subject.error());
    if (*issuer != *next_subject) {
      return std::unexpected(AttestationError::chain_broken(
          fmt::format("link {}: issuer DN does not match next subject DN", i)));
    }
  }
  auto last_issuer = issuer_der(certs[n - 1]);
  if (!last_issuer) return std::unexpected(last_issuer.error());
  for (const auto& root : roots) {
    if (root.subject_der == *last_issuer && verify_signed_by(certs[n - 1], *root.key)) return true;
  }
  return false;
}

// ------------------------------------------------------------ builder and verifier

std::expected<AppleSeVerifierBuilder, AttestationError> AppleSeVerifierBuilder::trust_root_der(
    std::span<const uint8_t> der) && {
  auto cert = Certificate::parse(der);
  if (!cert) return std::unexpected(malformed("certificate is not valid X.509 DER"));
  auto key = cert_p256_key(*cert);
  if (!key) return std::unexpected(key.error());
  auto subject = cert->subject_der();
  if (!subject) return std::unexpected(malformed("root subject DN"));
  roots_.push_back(
      RootAnchor{std::move(*subject), std::make_shared<const EcPublicKey>(std::move(*key))});
  return std::move(*this);
}

AppleSeVerifierBuilder& AppleSeVerifierBuilder::bless_binary(std::string hash) {
  blessed_.insert(std::move(hash));
  return *this;
}

AppleSeVerifierBuilder& AppleSeVerifierBuilder::freshness(FreshnessOptions options) {
  freshness_ = std::move(options);
  return *this;
}

std::shared_ptr<AppleSeVerifier> AppleSeVerifierBuilder::build() && {
  return std::make_shared<AppleSeVerifier>(std::move(roots_), blessed_, std::move(freshness_));
}

AppleSeVerifier::AppleSeVerifier(std::vector<RootAnchor> roots,
                                 const std::set<std::string>& blessed, FreshnessOptions freshness)
    : roots_(std::move(roots)), book_(std::move(freshness)), blessed_(blessed) {}

VerifyResult AppleSeVerifier::verify(const SignedAttestation& envelope) const {
  if (envelope.root != AttestationRoot::kAppleSe) {
    return std::unexpected(malformed(fmt::format("attestation is for root {}, not {}",
                                                 protocol::debug_name(envelope.root),
                                                 protocol::debug_name(AttestationRoot::kAppleSe))));
  }
  if (envelope.report.size() > kReportCapBytes) {
    return std::unexpected(malformed(fmt::format("report is {} bytes, over the {}-byte cap",
                                                 envelope.report.size(), kReportCapBytes)));
  }
  auto doc = wire::from_json<AttestationDoc>(as_text(envelope.report));
  if (!doc) return std::unexpected(malformed("attestation doc: " + doc.error().message()));
  const AppleSeReport& report = doc->report;

  // authenticate_report
  if (report.binary_hash != envelope.binary_hash) {
    return std::unexpected(malformed("report binary_hash disagrees with attestation binary_hash"));
  }
  auto device_key = EcPublicKey::from_sec1(Curve::kP256, report.device_id);
  if (!device_key) return std::unexpected(malformed("device_id is not a P-256 point"));
  if (!parse_der_signature(envelope.signature) ||
      !device_key->verify_sha256(doc->report_signing_bytes(), envelope.signature)) {
    return std::unexpected(AttestationError::bad_signature(AttestationRoot::kAppleSe));
  }

  const uint64_t now = book_.now();
  auto anchored = walk(doc->chain, report.device_id, now, roots_);
  if (!anchored) return std::unexpected(anchored.error());

  TrustLevel level = TrustLevel::kSelfSigned;
  if (*anchored) {
    if (!report.measurement.sip) {
      return std::unexpected(AttestationError::measurement_failed("SIP disabled"));
    }
    if (!report.measurement.secure_boot) {
      return std::unexpected(AttestationError::measurement_failed("Secure Boot disabled"));
    }
    if (!report.measurement.ssv) {
      return std::unexpected(
          AttestationError::measurement_failed("Signed System Volume not sealed"));
    }
    level = TrustLevel::kHardware;
  }
  if (!blessed_.contains(report.binary_hash)) {
    return std::unexpected(AttestationError::unblessed_binary(elided(report.binary_hash)));
  }
  if (auto fresh = book_.check(report.issued_at_unix, report.challenge_nonce); !fresh) {
    return std::unexpected(fresh.error());
  }
  VerifiedAttestation v;
  v.trust_level = level;
  v.binary_hash = report.binary_hash;
  v.device_id = ArrayBytes{report.device_id};
  v.attested_spki = report.tls_spki_sha256;
  v.attested_at_secs = report.issued_at_unix;
  return v;
}

std::optional<std::vector<uint8_t>> report_challenge_nonce(const SignedAttestation& envelope) {
  if (envelope.root != AttestationRoot::kAppleSe) return std::nullopt;
  auto doc = wire::from_json<AttestationDoc>(as_text(envelope.report));
  if (!doc) return std::nullopt;
  return std::move(doc->report.challenge_nonce);
}

}  // namespace quorvane::attestation

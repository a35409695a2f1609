#include "attestation/intel_tdx.h"

#include <fmt/format.h>

#include "attestation/apple_se.h"
#include "crypto/ed25519.h"
#include "protocol/unicode_space.h"
#include "wire/wire.h"

namespace quorvane::attestation {

std::vector<uint8_t> IntelTdxReport::signing_bytes() const {
  CanonicalJson j;
  j.begin_object();
  j.key("host");
  write_host_tee(j, host);
  j.key("binary_hash");
  j.string(binary_hash);
  j.key("tls_spki_sha256");
  j.bytes(tls_spki_sha256.bytes);
  j.key("quote_signing_key");
  j.bytes(quote_signing_key);
  j.end_object();
  return j.take();
}

IntelTdxVerifierBuilder& IntelTdxVerifierBuilder::trust_quote_key(std::vector<uint8_t> key) {
  keys_.insert(std::move(key));
  return *this;
}
IntelTdxVerifierBuilder& IntelTdxVerifierBuilder::pin_measurement(std::string measurement) {
  pinned_.insert(std::move(measurement));
  return *this;
}
IntelTdxVerifierBuilder& IntelTdxVerifierBuilder::bless_binary(std::string hash) {
  blessed_.insert(std::move(hash));
  return *this;
}
std::shared_ptr<IntelTdxVerifier> IntelTdxVerifierBuilder::build() && {
  return std::make_shared<IntelTdxVerifier>(std::move(keys_), std::move(pinned_), blessed_);
}

VerifyResult IntelTdxVerifier::verify(const SignedAttestation& envelope) const {
  using E = AttestationError;
  if (envelope.root != AttestationRoot::kIntelTdx) {
    return std::unexpected(E::malformed(
        fmt::format("attestation is for root {}, not {}", protocol::debug_name(envelope.root),
                    protocol::debug_name(AttestationRoot::kIntelTdx))));
  }
  if (envelope.report.size() > kReportCapBytes) {
    return std::unexpected(E::malformed(fmt::format("report is {} bytes, over the {}-byte cap",
                                                    envelope.report.size(), kReportCapBytes)));
  }
  auto report = wire::from_json<IntelTdxReport>(std::string_view(
      reinterpret_cast<const char*>(envelope.report.data()), envelope.report.size()));
  if (!report)
    return std::unexpected(E::malformed("intel-tdx report: " + report.error().message()));
  if (report->binary_hash != envelope.binary_hash) {
    return std::unexpected(
        E::malformed("report binary_hash disagrees with attestation binary_hash"));
  }
  auto key = verifying_key(report->quote_signing_key, "quote signing");
  if (!key) return std::unexpected(key.error());
  if (envelope.signature.size() != 64) {
    return std::unexpected(E::malformed("quote signature is not 64 bytes"));
  }
  if (!crypto::verify_ed25519(*key, report->signing_bytes(), envelope.signature)) {
    return std::unexpected(E::bad_signature(AttestationRoot::kIntelTdx));
  }
  if (report->host.kind != HostTeeKind::kTdx) {
    return std::unexpected(E::measurement_failed("intel-tdx root requires a TDX host quote"));
  }
  if (protocol::trim_unicode_space(report->host.measurement).empty()) {
    return std::unexpected(E::measurement_failed("TDX launch measurement is empty"));
  }
  if (!pinned_.empty() && !pinned_.contains(report->host.measurement)) {
    return std::unexpected(E::measurement_failed("TDX launch measurement is not pinned-good: " +
                                                 elided(report->host.measurement)));
  }
  TrustLevel level = TrustLevel::kSelfSigned;
  if (!keys_.empty()) {
    if (!keys_.contains(report->quote_signing_key)) return std::unexpected(E::untrusted_root());
    level = TrustLevel::kHardware;
  }
  if (!blessed_.contains(report->binary_hash)) {
    return std::unexpected(E::unblessed_binary(elided(report->binary_hash)));
  }
  VerifiedAttestation v;
  v.trust_level = level;
  v.binary_hash = report->binary_hash;
  v.attested_spki = report->tls_spki_sha256;
  return v;
}

}  // namespace quorvane::attestation

#include "attestation/nvidia_cc.h"

#include <fmt/format.h>

#include <algorithm>

#include "attestation/apple_se.h"
#include "crypto/ed25519.h"
#include "protocol/unicode_space.h"
#include "wire/wire.h"

namespace quorvane::attestation {
namespace {

AttestationError malformed(std::string text) {
  return AttestationError::malformed(std::move(text));
}

bool eq(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

std::expected<NvidiaCcVerifierBuilder, AttestationError> NvidiaCcVerifierBuilder::trust_root_bytes(
    std::span<const uint8_t> key) && {
  if (key.size() != 32 || !ed25519_decodes(std::span<const uint8_t, 32>(key.data(), 32))) {
    return std::unexpected(malformed("NVIDIA root key invalid"));
  }
  Ed25519Key k;
  std::copy(key.begin(), key.end(), k.begin());
  roots_.push_back(k);
  return std::move(*this);
}

NvidiaCcVerifierBuilder& NvidiaCcVerifierBuilder::pin_measurement(GpuMeasurements m) {
  pinned_.insert(std::move(m));
  return *this;
}
NvidiaCcVerifierBuilder& NvidiaCcVerifierBuilder::bless_binary(std::string hash) {
  blessed_.insert(std::move(hash));
  return *this;
}
NvidiaCcVerifierBuilder& NvidiaCcVerifierBuilder::freshness(FreshnessOptions options) {
  freshness_ = std::move(options);
  return *this;
}
std::shared_ptr<NvidiaCcVerifier> NvidiaCcVerifierBuilder::build() && {
  return std::make_shared<NvidiaCcVerifier>(std::move(roots_), std::move(pinned_), blessed_,
                                            std::move(freshness_));
}

NvidiaCcVerifier::NvidiaCcVerifier(std::vector<Ed25519Key> roots, std::set<GpuMeasurements> pinned,
                                   const std::set<std::string>& blessed, FreshnessOptions freshness)
    : roots_(std::move(roots)),
      pinned_(std::move(pinned)),
      blessed_(blessed),
      book_(std::move(freshness)) {}

std::expected<void, AttestationError> walk_links(std::span<const CertLink> chain,
                                                 std::span<const Ed25519Key> roots,
                                                 std::span<const uint8_t> device_id) {
  const size_t n = chain.size();
  if (n > kMaxChainLength) {
    return std::unexpected(AttestationError::chain_broken(
        fmt::format("chain length {} exceeds max {}", n, kMaxChainLength)));
  }
  if (n == 0) return std::unexpected(AttestationError::chain_broken("empty chain"));
  if (!eq(chain[0].subject, device_id)) {
    return std::unexpected(
        AttestationError::chain_broken("leaf cert subject is not the report device id"));
  }
  for (size_t i = 0; i < n; ++i) {
    auto issuer = verifying_key(chain[i].issuer, "issuer");
    if (!issuer) return std::unexpected(issuer.error());
    if (chain[i].signature.size() != 64) {
      return std::unexpected(malformed("cert signature is not 64 bytes"));
    }
    if (!crypto::verify_ed25519(*issuer, chain[i].message(), chain[i].signature)) {
      return std::unexpected(
          AttestationError::chain_broken(fmt::format("cert link {} signature", i)));
    }
  }
  for (size_t i = 0; i + 1 < n; ++i) {
    if (!eq(chain[i].issuer, chain[i + 1].subject)) {
      return std::unexpected(AttestationError::chain_broken("chain link mismatch"));
    }
  }
  for (size_t i = 1; i < n; ++i) {
    if (!chain[i].subject_is_ca) {
      return std::unexpected(AttestationError::chain_broken(
          fmt::format("cert link {} issues further certs but was not certified as a CA", i)));
    }
  }
  for (const auto& root : roots) {
    if (eq(chain[n - 1].issuer, root)) return {};
  }
  return std::unexpected(AttestationError::untrusted_root());
}

VerifyResult NvidiaCcVerifier::verify(const SignedAttestation& envelope) const {
  if (envelope.root != AttestationRoot::kNvidiaCc) {
    return std::unexpected(malformed(
        fmt::format("attestation is for root {}, not {}", protocol::debug_name(envelope.root),
                    protocol::debug_name(AttestationRoot::kNvidiaCc))));
  }
  if (envelope.report.size() > kReportCapBytes) {
    return std::unexpected(malformed(fmt::format("report is {} bytes, over the {}-byte cap",
                                                 envelope.report.size(), kReportCapBytes)));
  }
  auto doc = wire::from_json<NvidiaCcDoc>(std::string_view(
      reinterpret_cast<const char*>(envelope.report.data()), envelope.report.size()));
  if (!doc) return std::unexpected(malformed("nvidia-cc doc: " + doc.error().message()));
  const NvidiaCcReport& r = doc->report;

  if (r.binary_hash != envelope.binary_hash) {
    return std::unexpected(malformed("report binary_hash disagrees with attestation binary_hash"));
  }
  auto device_key = verifying_key(r.gpu.device_id, "gpu device");
  if (!device_key) return std::unexpected(device_key.error());
  if (envelope.signature.size() != 64) {
    return std::unexpected(malformed("gpu device signature is not 64 bytes"));
  }
  if (!crypto::verify_ed25519(*device_key, signing_bytes(r), envelope.signature)) {
    return std::unexpected(AttestationError::bad_signature(AttestationRoot::kNvidiaCc));
  }
  if (!r.gpu.cc_mode) {
    return std::unexpected(
        AttestationError::not_confidential_mode("GPU confidential-compute mode flag is not set"));
  }
  if (!eq(r.host.report_data, r.gpu.device_id)) {
    return std::unexpected(AttestationError::measurement_failed(
        "host TEE report_data does not bind the GPU device id"));
  }
  if (!pinned_.empty() && !pinned_.contains(r.gpu.measurements)) {
    return std::unexpected(AttestationError::measurement_failed(
        fmt::format("GPU firmware/VBIOS measurement is not pinned-good: {}/{}",
                    elided(r.gpu.measurements.firmware), elided(r.gpu.measurements.vbios))));
  }
  if (r.nvlink_domain) {
    const auto& d = *r.nvlink_domain;
    auto mismatch = [](const char* text) {
      return std::unexpected(AttestationError::domain_attestation_mismatch(text));
    };
    if (r.gpu.arch == GpuArch::kHopper) {
      return mismatch(
          "Hopper NVLink is not encrypted — a Hopper GPU cannot attest as a multi-GPU domain; it "
          "must attest individually");
    }
    if (d.member_device_ids.size() > 8) {
      return mismatch("NVLink domain attests more members than the largest real domain (NVL8)");
    }
    std::set<std::vector<uint8_t>> distinct;
    for (const auto& id : d.member_device_ids) distinct.insert(id.bytes);
    if (distinct.size() < 2) {
      return mismatch("a multi-GPU NVLink domain must attest at least two distinct member GPUs");
    }
    if (!distinct.contains(r.gpu.device_id)) {
      return mismatch("attesting GPU is not in the NVLink domain's attested member set");
    }
    if (protocol::trim_unicode_space(d.switch_measurement).empty()) {
      return mismatch("NVLink/NVSwitch measurement is missing");
    }
  }
  const bool chained = !roots_.empty();
  if (chained) {
    if (auto w = walk_links(doc->chain, roots_, r.gpu.device_id); !w) {
      return std::unexpected(w.error());
    }
  }
  if (!blessed_.contains(r.binary_hash)) {
    return std::unexpected(AttestationError::unblessed_binary(elided(r.binary_hash)));
  }
  if (auto fresh = book_.check(r.issued_at_unix, r.challenge_nonce); !fresh) {
    return std::unexpected(fresh.error());
  }
  VerifiedAttestation v;
  v.binary_hash = r.binary_hash;
  v.attested_at_secs = r.issued_at_unix;
  if (chained) {
    v.trust_level = TrustLevel::kHardware;
    v.device_id = ArrayBytes{r.gpu.device_id};
    v.attested_spki = r.tls_spki_sha256;
  } else {
    v.trust_level = TrustLevel::kSelfSigned;
  }
  return v;
}

}  // namespace quorvane::attestation

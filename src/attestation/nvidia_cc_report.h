// The NVIDIA confidential-computing document carried in an envelope's report
// bytes (a GPU report and a chain of Ed25519 certificate links), the host TEE
// part shared with Intel TDX reports, and the report's signing bytes: the
// parsed report rewritten as canonical compact JSON, never the received text.
//
//   auto doc = wire::from_json<NvidiaCcDoc>(report_text);
//   bool ok = crypto::verify_ed25519(device_key, signing_bytes(doc->report), sig);
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "attestation/canonical_json.h"
#include "attestation/verifier.h"
#include "protocol/spki_fingerprint.h"

namespace quorvane::attestation {

enum class GpuArch : uint8_t { kHopper, kBlackwell };
constexpr auto wire_enum(GpuArch) {
  return wire::enumeration("GpuArch", wire::alt("Hopper", "hopper"),
                           wire::alt("Blackwell", "blackwell"));
}

enum class HostTeeKind : uint8_t { kSevSnp, kTdx };
constexpr auto wire_enum(HostTeeKind) {
  return wire::enumeration("HostTeeKind", wire::alt("SevSnp", "sev_snp"), wire::alt("Tdx", "tdx"));
}

struct GpuMeasurements {
  std::string firmware;
  std::string vbios;
  static constexpr std::string_view kName = "GpuMeasurements";
  static constexpr auto kFields = wire::fields(wire::field("firmware", &GpuMeasurements::firmware),
                                               wire::field("vbios", &GpuMeasurements::vbios));
  auto operator<=>(const GpuMeasurements&) const = default;
};

struct GpuDeviceReport {
  // The GPU's identity, also its Ed25519 public key.
  std::vector<uint8_t> device_id;
  bool cc_mode = false;
  GpuArch arch = GpuArch::kHopper;
  GpuMeasurements measurements;
  static constexpr std::string_view kName = "GpuDeviceReport";
  static constexpr auto kFields =
      wire::fields(wire::field("device_id", &GpuDeviceReport::device_id),
                   wire::field("cc_mode", &GpuDeviceReport::cc_mode),
                   wire::field("arch", &GpuDeviceReport::arch),
                   wire::field("measurements", &GpuDeviceReport::measurements));
  bool operator==(const GpuDeviceReport&) const = default;
};

struct HostTeeReport {
  HostTeeKind kind = HostTeeKind::kTdx;
  std::string measurement;
  std::vector<uint8_t> report_data;
  static constexpr std::string_view kName = "HostTeeReport";
  static constexpr auto kFields =
      wire::fields(wire::field("kind", &HostTeeReport::kind),
                   wire::field("measurement", &HostTeeReport::measurement),
                   wire::field("report_data", &HostTeeReport::report_data));
  bool operator==(const HostTeeReport&) const = default;
};

struct NvLinkDomainAttestation {
  std::vector<ArrayBytes> member_device_ids;
  std::string switch_measurement;
  static constexpr std::string_view kName = "NvLinkDomainAttestation";
  static constexpr auto kFields =
      wire::fields(wire::field("member_device_ids", &NvLinkDomainAttestation::member_device_ids),
                   wire::field("switch_measurement", &NvLinkDomainAttestation::switch_measurement));
  bool operator==(const NvLinkDomainAttestation&) const = default;
};

struct NvidiaCcReport {
  GpuDeviceReport gpu;
  HostTeeReport host;
  std::optional<NvLinkDomainAttestation> nvlink_domain;
  std::string binary_hash;
  protocol::SpkiFingerprint tls_spki_sha256;
  std::vector<uint8_t> challenge_nonce;
  uint64_t issued_at_unix = 0;
  static constexpr std::string_view kName = "NvidiaCcReport";
  static constexpr auto kFields = wire::fields(
      wire::field("gpu", &NvidiaCcReport::gpu), wire::field("host", &NvidiaCcReport::host),
      wire::field("nvlink_domain", &NvidiaCcReport::nvlink_domain),
      wire::field("binary_hash", &NvidiaCcReport::binary_hash),
      wire::field("tls_spki_sha256", &NvidiaCcReport::tls_spki_sha256),
      wire::field("challenge_nonce", &NvidiaCcReport::challenge_nonce),
      wire::field("issued_at_unix", &NvidiaCcReport::issued_at_unix));
  bool operator==(const NvidiaCcReport&) const = default;
};

struct CertLink {
  std::vector<uint8_t> subject;
  std::vector<uint8_t> issuer;
  bool subject_is_ca = false;
  std::vector<uint8_t> signature;
  static constexpr std::string_view kName = "CertLink";
  static constexpr auto kFields = wire::fields(
      wire::field("subject", &CertLink::subject), wire::field("issuer", &CertLink::issuer),
      wire::field("subject_is_ca", &CertLink::subject_is_ca),
      wire::field("signature", &CertLink::signature));
  bool operator==(const CertLink&) const = default;
  // The bytes the issuer signs: the subject, then 1 or 0 for subject_is_ca.
  std::vector<uint8_t> message() const;
};

struct NvidiaCcDoc {
  NvidiaCcReport report;
  std::vector<CertLink> chain;
  static constexpr std::string_view kName = "NvidiaCcDoc";
  static constexpr auto kFields = wire::fields(wire::field("report", &NvidiaCcDoc::report),
                                               wire::field("chain", &NvidiaCcDoc::chain));
  bool operator==(const NvidiaCcDoc&) const = default;
};

// The canonical compact JSON of the report that the GPU device key signs.
std::vector<uint8_t> signing_bytes(const NvidiaCcReport& report);
// Writes a host report as a canonical JSON value.
void write_host_tee(CanonicalJson& j, const HostTeeReport& host);

}  // namespace quorvane::attestation

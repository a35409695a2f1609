#include "attestation/nvidia_cc_report.h"

namespace quorvane::attestation {
namespace {

template <class E>
std::string_view spelling(E v) {
  return wire_enum(E{}).alts[static_cast<size_t>(v)].json;
}

}  // namespace

std::vector<uint8_t> CertLink::message() const {
  std::vector<uint8_t> m = subject;
  m.push_back(subject_is_ca ? 1 : 0);
  return m;
}

void write_host_tee(CanonicalJson& j, const HostTeeReport& host) {
  j.begin_object();
  j.key("kind");
  j.string(spelling(host.kind));
  j.key("measurement");
  j.string(host.measurement);
  j.key("report_data");
  j.bytes(host.report_data);
  j.end_object();
}

std::vector<uint8_t> signing_bytes(const NvidiaCcReport& r) {
  CanonicalJson j;
  j.begin_object();
  j.key("gpu");
  j.begin_object();
  j.key("device_id");
  j.bytes(r.gpu.device_id);
  j.key("cc_mode");
  j.boolean(r.gpu.cc_mode);
  j.key("arch");
  j.string(spelling(r.gpu.arch));
  j.key("measurements");
  j.begin_object();
  j.key("firmware");
  j.string(r.gpu.measurements.firmware);
  j.key("vbios");
  j.string(r.gpu.measurements.vbios);
  j.end_object();
  j.end_object();
  j.key("host");
  write_host_tee(j, r.host);
  j.key("nvlink_domain");
  if (r.nvlink_domain) {
    j.begin_object();
    j.key("member_device_ids");
    j.begin_array();
    for (const auto& id : r.nvlink_domain->member_device_ids) {
      j.element();
      j.bytes(id.bytes);
    }
    j.end_array();
    j.key("switch_measurement");
    j.string(r.nvlink_domain->switch_measurement);
    j.end_object();
  } else {
    j.null();
  }
  j.key("binary_hash");
  j.string(r.binary_hash);
  j.key("tls_spki_sha256");
  j.bytes(r.tls_spki_sha256.bytes);
  j.key("challenge_nonce");
  j.bytes(r.challenge_nonce);
  j.key("issued_at_unix");
  j.u64(r.issued_at_unix);
  j.end_object();
  return j.take();
}

}  // namespace quorvane::attestation

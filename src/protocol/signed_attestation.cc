#include "protocol/signed_attestation.h"

namespace quorvane::protocol {

std::optional<TrustLevel> parse_trust_floor(std::string_view text) {
  if (text == "none") return TrustLevel::kNone;
  if (text == "self-signed" || text == "self_signed") return TrustLevel::kSelfSigned;
  if (text == "attested-build" || text == "attested_build") return TrustLevel::kAttestedBuild;
  if (text == "hardware") return TrustLevel::kHardware;
  return std::nullopt;
}

}  // namespace quorvane::protocol

namespace quorvane::wire {

void Codec<protocol::SignedAttestation>::debug(DebugWriter& d, const T& v) {
  d.begin_struct(T::kName);
  d.field("root");
  Codec<protocol::AttestationRoot>::debug(d, v.root);
  d.field("binary_hash");
  d.quoted(v.binary_hash);
  // Signatures never reach a Debug form; their length is enough to tell
  // envelopes apart in a log.
  d.field("signature");
  d.text("<" + std::to_string(v.signature.size()) + " bytes>");
  d.field("report_len");
  d.text(std::to_string(v.report.size()));
  d.end_struct();
}

}  // namespace quorvane::wire

#include "protocol/join_refusals.h"

#include <openssl/sha.h>

#include "base/hex.h"

namespace quorvane::protocol {

std::string nonce_id(std::span<const uint8_t, 32> nonce) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(nonce.data(), nonce.size(), digest.data());
  return hex_encode(std::span<const uint8_t>(digest.data(), 4));
}

std::string VersionReject::refusal_text() const {
  std::string text = "coordinator rejected protocol v" + std::to_string(offered_protocol_version) +
                     " — upgrade to v" + std::to_string(required_protocol_version) +
                     " and reconnect";
  if (!required_binary_hash.empty()) text += " (blessed binary " + required_binary_hash + ")";
  return text;
}

namespace {
void debug_challenge(wire::DebugWriter& d, std::string_view name,
                     const std::array<uint8_t, 32>& nonce) {
  d.begin_struct(name);
  d.field("nonce_id");
  d.quoted(nonce_id(nonce));
  d.end_struct();
}
}  // namespace

void ReachChallenge::wire_debug(wire::DebugWriter& d, const ReachChallenge& v) {
  debug_challenge(d, kName, v.nonce);
}

void AttestChallenge::wire_debug(wire::DebugWriter& d, const AttestChallenge& v) {
  debug_challenge(d, kName, v.nonce);
}

void ReachResponse::wire_debug(wire::DebugWriter& d, const ReachResponse& v) {
  d.begin_struct(kName);
  d.field("nonce_id");
  d.quoted(nonce_id(v.nonce));
  d.field("app_attest");
  wire::Codec<std::optional<AppAttestProof>>::debug(d, v.app_attest);
  d.end_struct();
}

}  // namespace quorvane::protocol

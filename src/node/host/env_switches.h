// The environment switches a node reads: the owner proof, the peer-transport
// advert and its off switch, and the two NaN fault-injection seeds. Plain
// functions; each reads the process environment when called. A variable
// that is not set, or is not valid UTF-8, counts as not set.
//
//   auto off = peer_transport_disabled_from_env();   // QUORVANE_PEER_TRANSPORT
//   if (!off) return fail(off.error().message());
//   auto advert = merge_peer_transport(bound_advert, *peer_transport_from_env());
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/join_offer.h"
#include "protocol/peer_advert.h"

namespace quorvane::node {

// A malformed setting: the text names the variable; `cause` is the parse
// failure underneath (empty when there is none).
struct EnvError {
  std::string text;
  std::string cause;
  std::string message() const { return cause.empty() ? text : text + ": " + cause; }
};

// The owner proof from QUORVANE_OWNER_ACCOUNT, _PUBKEY and _SIGNATURE. A
// malformed set is logged at warn level ("node stays anonymous and its work
// credits no account") and dropped.
std::optional<protocol::NodeOwnerProof> owner_proof_from_env();

// The node's own advert from the QUORVANE_PEER_* variables.
std::expected<std::optional<protocol::PeerTransportAdvert>, EnvError> peer_transport_from_env();

// Whether QUORVANE_PEER_TRANSPORT switches peer transport off.
std::expected<bool, EnvError> peer_transport_disabled_from_env();

// The first's endpoint (else the second's) and the second's relay (else the
// first's); nothing when neither remains.
std::optional<protocol::PeerTransportAdvert> merge_peer_transport(
    const std::optional<protocol::PeerTransportAdvert>& first,
    const std::optional<protocol::PeerTransportAdvert>& second);

// A comma-separated variable: trimmed pieces, empty ones dropped.
std::vector<std::string> env_csv(const char* name);
// A decimal u32 variable (one leading "+" allowed); nothing when unset or blank.
std::expected<std::optional<uint32_t>, EnvError> env_u32(const char* name);

// "{host}:{port}" of a relay URL (the scheme's default port when none is
// given; an IPv6 host in brackets); nothing when the URL has no host or port.
std::optional<std::string> relay_public_addr(std::string_view url);

enum class PipelineNanKind : uint8_t { kMicrobatch, kGradient };

// Whether `text` (trimmed, lower-cased) is `byte` as two lower-case hex digits.
bool byzantine_seed_byte_matches(uint8_t byte, std::string_view text);
bool byzantine_nan_seed_match(const std::optional<std::array<uint8_t, 32>>& seed);
std::optional<PipelineNanKind> byzantine_pipeline_nan_seed_match(
    const std::optional<std::array<uint8_t, 32>>& seed);

}  // namespace quorvane::node

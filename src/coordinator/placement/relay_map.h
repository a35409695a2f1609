// The peer relay map attached to every assignment: the relays that nodes of
// the fleet run for each other (at most 16, optionally signed by the
// coordinator), and how one node reaches a neighbour (its QUIC endpoint when
// both bind their endpoints to their identities, else the coordinator).
//
// Settings, read on every call: QUORVANE_PEER_RELAY_ALLOWLIST (comma-separated
// node ids; empty or unset admits every node) and
// QUORVANE_PEER_RELAY_MAP_SIGNING_SEED_HEX (a 32-byte Ed25519 seed in hex).
//
//   auto map = peer_relay_map_from_registry(reg, epoch, now_ms);  // none: no relay qualifies
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "coordinator/registry/registry.h"
#include "protocol/peer_advert.h"
#include "protocol/relay_map.h"

namespace quorvane::coordinator::placement {

inline constexpr std::string_view kRelayAllowlistEnv = "QUORVANE_PEER_RELAY_ALLOWLIST";
inline constexpr std::string_view kRelaySigningSeedEnv = "QUORVANE_PEER_RELAY_MAP_SIGNING_SEED_HEX";
inline constexpr size_t kMaxRelays = 16;
inline constexpr uint64_t kRelayEntryTtlMs = 300'000;

// Whether a node's advertised relay URL may be published: https with a host,
// or plain http only to a loopback host without user information.
bool relay_url_usable(std::string_view url);

std::optional<protocol::PeerRelayMap> peer_relay_map_from_registry(const Registry& reg,
                                                                   uint64_t epoch, uint64_t now_ms);

// How `node` reaches `peer`.
protocol::RelayMode peer_relay_mode(const RegisteredNode& node, const RegisteredNode& peer);

}  // namespace quorvane::coordinator::placement

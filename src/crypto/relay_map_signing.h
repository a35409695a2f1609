// Signing and checking the peer relay map.
//
// The coordinator signs a map with its Ed25519 seed; the signature covers the
// epoch, the entries in order, and the signer key itself. A node trusts a
// signed map only against a signer key pinned in its own configuration: a map
// that merely verifies under the key it names could have been made by anyone.
//
//   sign_relay_map_with_seed(map, coordinator_seed);
//   bool trusted = verify_relay_map_signature(map, pinned_key);   // pinned_key: optional
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/relay_map.h"

namespace quorvane::crypto {

inline constexpr std::string_view kRelayMapTag = "quorvane-peer-relay-map/1";

// The binary encoding of (tag as bytes, epoch, relays, signer_public_key):
// the map's own encoding without its signature, behind the length-prefixed tag.
std::vector<uint8_t> relay_map_signing_preimage(const protocol::PeerRelayMap& map);

// Sets signer_public_key to the seed's Ed25519 key and signature to the
// signature over the new preimage; epoch and relays are untouched.
void sign_relay_map_with_seed(protocol::PeerRelayMap& map, std::span<const uint8_t, 32> seed);

// Whether the map may be trusted: the signer key is 32 bytes, equals the
// pinned key, and the signature strictly verifies. Without a pinned key the
// answer is false: a map signed by the key it names vouches only for itself.
bool verify_relay_map_signature(const protocol::PeerRelayMap& map,
                                const std::optional<std::array<uint8_t, 32>>& pinned);

// Integrity only: the signature verifies under the key the map names. It says
// nothing about who made the map and never makes a map trusted.
bool relay_map_signature_self_consistent(const protocol::PeerRelayMap& map);

}  // namespace quorvane::crypto

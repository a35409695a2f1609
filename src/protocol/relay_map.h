// PeerRelayMap: the relay servers a node uses for its QUIC peer traffic, sent
// by the coordinator in each assignment (binary only; no JSON form). A map
// may be signed; signing and checking live with the signing code
// (crypto/relay_map_signing.h).
//
//   PeerRelayMap m{.epoch = 3};
//   m.relays.push_back({.relay_url = "https://relay.one", .priority = 0, .expires_at_ms = t});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/ids.h"
#include "wire/record.h"

namespace quorvane::protocol {

struct RelayEntry {
  std::string relay_url;
  std::optional<NodeId> relay_node_id;  // when one of the system's nodes runs it
  std::optional<std::string> region;
  uint16_t priority = 0;       // ascending: 0 is tried first
  uint64_t expires_at_ms = 0;  // Unix milliseconds from which the entry is not used

  static constexpr std::string_view kName = "RelayEntry";
  static constexpr auto kFields = wire::fields(
      wire::field("relay_url", &RelayEntry::relay_url),
      wire::field("relay_node_id", &RelayEntry::relay_node_id),
      wire::field("region", &RelayEntry::region), wire::field("priority", &RelayEntry::priority),
      wire::field("expires_at_ms", &RelayEntry::expires_at_ms));
  bool operator==(const RelayEntry&) const = default;
};

struct PeerRelayMap {
  uint64_t epoch = 0;
  std::vector<RelayEntry> relays;
  std::vector<uint8_t> signer_public_key;  // 32 bytes when signed, else empty
  std::vector<uint8_t> signature;          // 64 bytes when signed, else empty

  static constexpr std::string_view kName = "PeerRelayMap";
  static constexpr auto kFields = wire::fields(
      wire::field("epoch", &PeerRelayMap::epoch), wire::field("relays", &PeerRelayMap::relays),
      wire::field("signer_public_key", &PeerRelayMap::signer_public_key),
      wire::field("signature", &PeerRelayMap::signature, wire::kLenOnly));
  bool operator==(const PeerRelayMap&) const = default;
};

}  // namespace quorvane::protocol

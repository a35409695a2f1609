// The peer endpoint's settings from the environment: the loopback-only test
// switch, the pinned relay-map signer, the embedded relay's options and its
// advert, and the relay URLs a coordinator relay map names.
//
//   bool loopback = peer_loopback_only_from_env();
//   auto signer = peer_relay_map_signer_from_env();       // error on bad hex
//   auto relay = PeerRelayServerOptions::from_env();      // nullopt: no relay
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "protocol/peer_advert.h"
#include "protocol/relay_map.h"

namespace quorvane::node::peer {

inline constexpr const char* kLoopbackOnlyVar = "QUORVANE_TEST_PEER_LOOPBACK_ONLY";
inline constexpr const char* kRelayMapSignerVar = "QUORVANE_PEER_RELAY_MAP_SIGNER_HEX";
inline constexpr const char* kRelayEnabledVar = "QUORVANE_PEER_RELAY_ENABLED";
inline constexpr const char* kRelayUrlVar = "QUORVANE_PEER_RELAY_URL";
inline constexpr const char* kRelayBindVar = "QUORVANE_PEER_RELAY_BIND_ADDR";
inline constexpr const char* kRelayPublicHostVar = "QUORVANE_PEER_RELAY_PUBLIC_HOST";
inline constexpr const char* kRelayPublicAddrsVar = "QUORVANE_PEER_RELAY_PUBLIC_ADDRS";
inline constexpr const char* kRelayRegionVar = "QUORVANE_PEER_RELAY_REGION";
inline constexpr const char* kRelayMaxConnectionsVar = "QUORVANE_PEER_RELAY_MAX_CONNECTIONS";
inline constexpr const char* kRelayMaxMbpsVar = "QUORVANE_PEER_RELAY_MAX_MBPS";
inline constexpr const char* kRelayVersionVar = "QUORVANE_PEER_RELAY_VERSION";
inline constexpr const char* kRelayDefaultVersion = "quorvane-node-embedded-ngtcp2-relay/1";

// The trimmed value of a variable; nothing when unset, not UTF-8 or blank.
std::optional<std::string> env_nonempty(const char* name);
// Nothing when unset; "<name> must be a u32" when not an unsigned 32-bit
// decimal (an optional leading '+', digits only).
std::expected<std::optional<uint32_t>, std::string> env_u32(const char* name);

// True only for "1", "on", "yes", "true" (trimmed, any case).
bool peer_loopback_only_from_env();

// The pinned Ed25519 key every relay map must be signed with, or nothing.
std::expected<std::optional<std::array<uint8_t, 32>>, std::string> peer_relay_map_signer_from_env();

struct PeerRelayServerOptions {
  std::string bind_addr;  // ip:port
  std::optional<std::string> relay_url;
  std::optional<std::string> public_host;
  std::vector<std::string> public_addrs;
  std::optional<std::string> region;
  std::optional<uint32_t> max_connections;
  std::optional<uint32_t> max_mbps;
  std::string version = kRelayDefaultVersion;

  // Nothing when the relay is not enabled; an error for a bad setting.
  static std::expected<std::optional<PeerRelayServerOptions>, std::string> from_env();
  static std::expected<PeerRelayServerOptions, std::string> from_parts(
      const std::optional<std::string>& relay_url);
  // The advert for a relay bound at `bound` ("ip:port"), or nothing when no
  // public URL can be formed.
  std::optional<protocol::IrohRelayCapability> capability(const std::string& bound) const;
  // Per-client receive limit in bytes per second (max Mbps x 125000,
  // clamped to u32); nothing when unlimited.
  std::optional<uint32_t> rate_limit_bytes() const;
};

// The relay URLs of a map: unexpired entries by priority (stable), parsed,
// duplicates removed; `now_ms` is Unix milliseconds.
std::vector<std::string> relay_urls_from_map(const std::optional<protocol::PeerRelayMap>& map,
                                             uint64_t now_ms);
uint64_t unix_now_ms();

}  // namespace quorvane::node::peer

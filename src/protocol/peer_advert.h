// How other nodes reach a node: its QUIC peer endpoint (with an optional
// identity binding that ties the endpoint key to the node's id and X25519
// key-exchange key) and its optional offer to relay for others. The advert
// rides in the join offer (binary) and the coordinator's registry (JSON);
// RelayMode tells a node how to reach each neighbour (binary only).
//
// The binding's preimage and its check live with the signing code
// (crypto/identity_binding.h); this file holds only the records.
//
//   PeerTransportAdvert a;
//   a.iroh_endpoint = IrohEndpointAdvert{.endpoint_id = key, .alpn = std::string(kPeerAlpn)};
//   wire::to_json(a);  // {"iroh_endpoint":{"endpoint_id":[...],"alpn":"quorvane-peer/1"}}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wire/record.h"

namespace quorvane::protocol {

// The application protocol of peer traffic.
inline constexpr std::string_view kPeerAlpn = "quorvane-peer/1";
// The only accepted identity-binding scheme (35 bytes).
inline constexpr std::string_view kIrohBindingScheme = "iroh-ed25519:quorvane-node-x25519/1";

// An Ed25519 signature by the endpoint key over the binding preimage.
struct IrohIdentityBinding {
  std::string scheme;
  std::vector<uint8_t> public_key;  // equal to the advert's endpoint_id, 32 bytes
  std::vector<uint8_t> signature;   // 64 bytes

  static constexpr std::string_view kName = "IrohIdentityBinding";
  static constexpr auto kFields =
      wire::fields(wire::field("scheme", &IrohIdentityBinding::scheme),
                   wire::field("public_key", &IrohIdentityBinding::public_key),
                   wire::field("signature", &IrohIdentityBinding::signature, wire::kLenOnly));
  bool operator==(const IrohIdentityBinding&) const = default;
};

// The node's QUIC peer endpoint.
struct IrohEndpointAdvert {
  std::vector<uint8_t> endpoint_id;  // the endpoint's Ed25519 public key
  std::string alpn;
  std::optional<std::string> home_relay_url;
  std::vector<std::string> direct_addrs;
  std::optional<IrohIdentityBinding> identity_binding;

  static constexpr std::string_view kName = "IrohEndpointAdvert";
  static constexpr auto kFields = wire::fields(
      wire::field("endpoint_id", &IrohEndpointAdvert::endpoint_id),
      wire::field("alpn", &IrohEndpointAdvert::alpn),
      wire::field("home_relay_url", &IrohEndpointAdvert::home_relay_url, wire::kSkipEmpty),
      wire::field("direct_addrs", &IrohEndpointAdvert::direct_addrs, wire::kSkipEmpty),
      wire::field("identity_binding", &IrohEndpointAdvert::identity_binding, wire::kSkipEmpty));
  bool operator==(const IrohEndpointAdvert&) const = default;
};

// Carried and stored as received; nothing produces or checks one.
struct RelayReachabilityProof {
  std::string scheme;
  std::vector<uint8_t> nonce;
  std::vector<uint8_t> signature;

  static constexpr std::string_view kName = "RelayReachabilityProof";
  static constexpr auto kFields =
      wire::fields(wire::field("scheme", &RelayReachabilityProof::scheme),
                   wire::field("nonce", &RelayReachabilityProof::nonce, wire::kLenOnly),
                   wire::field("signature", &RelayReachabilityProof::signature, wire::kLenOnly));
  bool operator==(const RelayReachabilityProof&) const = default;
};

// The node's offer to run a relay for other nodes.
struct IrohRelayCapability {
  bool enabled = false;
  std::optional<std::string> relay_url;
  std::vector<std::string> public_addrs;
  std::optional<std::string> region;
  std::optional<uint32_t> max_relay_connections;
  std::optional<uint32_t> max_relay_mbps;
  std::string version;
  std::optional<RelayReachabilityProof> proof;

  static constexpr std::string_view kName = "IrohRelayCapability";
  static constexpr auto kFields = wire::fields(
      wire::field("enabled", &IrohRelayCapability::enabled),
      wire::field("relay_url", &IrohRelayCapability::relay_url, wire::kSkipEmpty),
      wire::field("public_addrs", &IrohRelayCapability::public_addrs, wire::kSkipEmpty),
      wire::field("region", &IrohRelayCapability::region, wire::kSkipEmpty),
      wire::field("max_relay_connections", &IrohRelayCapability::max_relay_connections,
                  wire::kSkipEmpty),
      wire::field("max_relay_mbps", &IrohRelayCapability::max_relay_mbps, wire::kSkipEmpty),
      wire::field("version", &IrohRelayCapability::version),
      wire::field("proof", &IrohRelayCapability::proof, wire::kSkipEmpty));
  bool operator==(const IrohRelayCapability&) const = default;
};

// A node's peer-endpoint advert; both parts optional ({} when neither).
struct PeerTransportAdvert {
  std::optional<IrohEndpointAdvert> iroh_endpoint;
  std::optional<IrohRelayCapability> iroh_relay;

  static constexpr std::string_view kName = "PeerTransportAdvert";
  static constexpr auto kFields = wire::fields(
      wire::field("iroh_endpoint", &PeerTransportAdvert::iroh_endpoint, wire::kSkipEmpty),
      wire::field("iroh_relay", &PeerTransportAdvert::iroh_relay, wire::kSkipEmpty));
  bool operator==(const PeerTransportAdvert&) const = default;
};

struct RelayModeCoordinator {
  static constexpr std::string_view kName = "Coordinator";
  static constexpr auto kFields = wire::fields();
  bool operator==(const RelayModeCoordinator&) const = default;
};

struct RelayModeDirect {
  std::string addr;
  static constexpr std::string_view kName = "Direct";
  static constexpr auto kFields = wire::fields(wire::field("addr", &RelayModeDirect::addr));
  bool operator==(const RelayModeDirect&) const = default;
};

// Copied from the neighbour's IrohEndpointAdvert.
struct RelayModeIroh {
  std::vector<uint8_t> endpoint_id;
  std::string alpn;
  std::optional<std::string> home_relay_url;
  std::vector<std::string> direct_addrs;
  static constexpr std::string_view kName = "Iroh";
  static constexpr auto kFields =
      wire::fields(wire::field("endpoint_id", &RelayModeIroh::endpoint_id),
                   wire::field("alpn", &RelayModeIroh::alpn),
                   wire::field("home_relay_url", &RelayModeIroh::home_relay_url),
                   wire::field("direct_addrs", &RelayModeIroh::direct_addrs));
  bool operator==(const RelayModeIroh&) const = default;
};

// How a node reaches one neighbour: through the coordinator's relay (tag 0),
// directly at an address (1), or at its QUIC endpoint (2). Binary only.
struct RelayMode : std::variant<RelayModeCoordinator, RelayModeDirect, RelayModeIroh> {
  using variant::variant;
  static constexpr auto kVariants =
      wire::enumeration("RelayMode", wire::alt("Coordinator", "coordinator"),
                        wire::alt("Direct", "direct"), wire::alt("Iroh", "iroh"));

  // The Iroh mode for a neighbour's endpoint advert.
  static RelayMode iroh_from(const IrohEndpointAdvert& a) {
    return RelayModeIroh{a.endpoint_id, a.alpn, a.home_relay_url, a.direct_addrs};
  }
  bool operator==(const RelayMode&) const = default;
};

}  // namespace quorvane::protocol

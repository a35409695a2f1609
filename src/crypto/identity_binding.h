// The identity binding of a node's QUIC endpoint: an Ed25519 signature by the
// endpoint key over a preimage naming the node's id, its X25519 key-exchange
// key, the endpoint id and the ALPN. A valid binding proves that whoever holds
// the endpoint key speaks for that node; relay and addresses are not covered
// and may change without re-signing.
//
//   bind_iroh_identity(advert, endpoint_seed, node_id, node_kx_public);
//   bool ok = verify_iroh_identity_binding(advert, node_id, node_kx_public);
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/ids.h"
#include "protocol/peer_advert.h"

namespace quorvane::crypto {

inline constexpr std::string_view kIrohBindingTag = "quorvane-iroh-identity-binding/1";

// The binary encoding of (tag as bytes, node id, X25519 key as 32 raw bytes,
// endpoint id as bytes, alpn as string): 92 + n + m bytes, 139 for a 32-byte
// endpoint id and "quorvane-peer/1".
std::vector<uint8_t> iroh_identity_binding_preimage(const protocol::NodeId& node_id,
                                                    std::span<const uint8_t, 32> x25519_public,
                                                    std::span<const uint8_t> endpoint_id,
                                                    std::string_view alpn);

// True only when the advert carries a binding whose scheme is exactly the
// accepted one, whose public key equals the 32-byte endpoint id, and whose
// signature strictly verifies over the preimage of (node_id, x25519_public,
// the advert's endpoint id and alpn). Never an error.
bool verify_iroh_identity_binding(const protocol::IrohEndpointAdvert& advert,
                                  const protocol::NodeId& node_id,
                                  std::span<const uint8_t, 32> x25519_public);

// Signs the binding with the endpoint's Ed25519 seed and sets it on the
// advert (scheme, the seed's public key, signature).
void bind_iroh_identity(protocol::IrohEndpointAdvert& advert,
                        std::span<const uint8_t, 32> endpoint_seed, const protocol::NodeId& node_id,
                        std::span<const uint8_t, 32> x25519_public);

}  // namespace quorvane::crypto

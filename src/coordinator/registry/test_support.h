// Test helpers of the registry area: nodes with real queues and fixed ids.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coordinator/registry/registered_node.h"

namespace quorvane::coordinator::testing {

// The node id whose 16 bytes are all `b` (ordering follows `b`).
inline protocol::NodeId node_id(uint8_t b) {
  std::array<uint8_t, 16> bytes;
  bytes.fill(b);
  return protocol::NodeId::from_bytes(bytes);
}

inline DeploymentId deployment(uint8_t b) {
  DeploymentId d;
  d.bytes.fill(b);
  return d;
}

inline protocol::Blake3Digest digest(uint8_t b) {
  protocol::Blake3Digest d;
  d.bytes.fill(b);
  return d;
}

inline protocol::VyreAccountId account(std::string_view name) {
  return *protocol::VyreAccountId::create(name);
}

// One connection: the sending handle and the writer's end, kept so the
// lanes stay open.
struct Conn {
  NodeTx tx;
  std::unique_ptr<NodeOutbound> out;
};

inline Conn connection(boost::asio::io_context& ioc, size_t control = 256, size_t bulk = 2048) {
  auto [tx, out] = NodeTx::bounded(ioc.get_executor(), control, bulk);
  return Conn{std::move(tx), std::move(out)};
}

inline RegisteredNode node(const protocol::NodeId& id, const NodeTx& tx,
                           std::optional<std::string_view> owner = std::nullopt,
                           bool staked = false,
                           protocol::TrustLevel trust = protocol::TrustLevel::kSelfSigned) {
  protocol::TrainJoinOffer offer;
  offer.node_id = id;
  offer.chip = "Apple M2 Ultra";
  offer.free_unified_mem_bytes = 64ull << 30;
  attestation::VerifiedAttestation v;
  v.trust_level = trust;
  v.binary_hash = "abc123";
  return RegisteredNode{std::move(offer), std::move(v),
                        owner ? std::optional(account(*owner)) : std::nullopt, tx, staked};
}

}  // namespace quorvane::coordinator::testing

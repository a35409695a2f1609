// Peer frames: the 115-byte header that binds a TrainMsg travelling between
// two nodes to the assignment edge it belongs to, the edge tags both sides
// derive from the assignment, and the receiving side's checks.
//
//   auto route = route_from_peer(self, assign, 1, assign.neighbors.next_stage[0]);
//   auto bytes = encode_peer_frame(*route, frame);           // at most 16 MiB
//   auto wire = decode_peer_frame(bytes);
//   auto ok = validate_peer_wire_frame(conn_key, routes, std::move(*wire));
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "node/transport/peer_routes.h"
#include "protocol/mesh_assign.h"
#include "protocol/train_msg.h"

namespace quorvane::node {

inline constexpr std::string_view kPeerProtocol = "quorvane-peer/1";
inline constexpr uint32_t kPeerProtocolVersion = 89;
inline constexpr size_t kPeerHeaderBytes = 115;
inline constexpr size_t kMaxPeerMessageBytes = 16u << 20;

// SHA-256 of the direction A (stage a) -> B (stage b) of one job and epoch.
std::array<uint8_t, 32> edge_tag(const protocol::JobId& job, uint64_t epoch,
                                 const protocol::NodeId& a, const protocol::NodeId& b,
                                 uint32_t stage_a, uint32_t stage_b);

// The route to a neighbour from this node's assignment; nothing without an
// advert or with an endpoint key that is not 32 bytes.
std::optional<PeerRoute> route_from_peer(const protocol::NodeId& self,
                                         const protocol::MeshAssign& assign, uint32_t peer_stage,
                                         const std::optional<protocol::PeerRef>& peer);

struct PeerWireFrame {
  std::string frame_protocol;
  protocol::JobId job_id{protocol::JobId::from_bytes({})};
  uint64_t epoch = 0;
  protocol::NodeId sender_node{protocol::NodeId::from_bytes({})};
  protocol::NodeId receiver_node{protocol::NodeId::from_bytes({})};
  uint32_t sender_stage = 0;
  uint32_t receiver_stage = 0;
  std::array<uint8_t, 32> edge_tag{};
  protocol::TrainMsg msg;
};

std::expected<std::vector<uint8_t>, std::string> encode_peer_frame(const PeerRoute& route,
                                                                   const protocol::TrainMsg& m);
std::expected<PeerWireFrame, std::string> decode_peer_frame(std::span<const uint8_t> bytes);

// Whether a connecting endpoint key belongs to a current route.
bool peer_is_allowed(SharedRoutes& routes, const std::array<uint8_t, 32>& key);

// The message and the route it matched, or why the frame is refused.
std::expected<std::pair<protocol::TrainMsg, PeerRoute>, std::string> validate_peer_wire_frame(
    const std::array<uint8_t, 32>& key, SharedRoutes& routes, PeerWireFrame frame);

}  // namespace quorvane::node

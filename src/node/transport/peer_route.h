// PeerRoute: one directed edge between a stage this node holds and a stage a
// peer node holds, for one job and epoch; and the key of its edge metrics.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/ids.h"

namespace quorvane::node {

struct PeerRoute {
  std::vector<uint8_t> endpoint_label;
  std::vector<std::string> direct_addrs;
  std::optional<std::string> peer_relay_url;
  protocol::JobId job_id{protocol::JobId::from_bytes({})};
  uint64_t epoch = 0;
  protocol::NodeId local_node{protocol::NodeId::from_bytes({})};
  protocol::NodeId peer_node{protocol::NodeId::from_bytes({})};
  std::array<uint8_t, 32> peer_key{};
  std::array<uint8_t, 32> send_tag{};
  std::array<uint8_t, 32> recv_tag{};
  uint32_t local_stage = 0;
  uint32_t peer_stage = 0;

  bool operator==(const PeerRoute&) const = default;
};

// The key of the per-edge metrics: (peer node, local stage, peer stage).
struct PeerEdgeKey {
  protocol::NodeId peer_node{protocol::NodeId::from_bytes({})};
  uint32_t local_stage = 0;
  uint32_t peer_stage = 0;

  static PeerEdgeKey of(const PeerRoute& r) { return {r.peer_node, r.local_stage, r.peer_stage}; }
  auto operator<=>(const PeerEdgeKey& o) const {
    return std::tie(local_stage, peer_stage, peer_node) <=>
           std::tie(o.local_stage, o.peer_stage, o.peer_node);
  }
  bool operator==(const PeerEdgeKey&) const = default;
};

}  // namespace quorvane::node

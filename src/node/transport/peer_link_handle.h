// PeerLinkHandle: the seam between the send routing and the node's peer
// links. The routing pushes a PeerOutbound for every frame with an exact
// route; whatever drains that queue (the QUIC peer send loop) writes the
// frame to the peer and falls back to `coordinator` when it cannot.
//
//   auto [handle, peer_rx, relay_rx] = PeerLinkHandle::create(self);
//   transport.set_peer_links(handle);
//   while (auto out = co_await peer_rx.recv()) write_to_peer(out->route, out->frame);
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "node/transport/chan.h"
#include "node/transport/inbound_queue.h"
#include "node/transport/peer_metrics.h"
#include "node/transport/peer_routes.h"
#include "protocol/mesh_assign.h"
#include "protocol/relay_map.h"
#include "protocol/train_msg.h"

namespace quorvane::node {

// One frame for the peer send loop: the frame, its route and the coordinator
// queue to fall back to.
struct PeerOutbound {
  protocol::TrainMsg frame;
  PeerRoute route;
  Sender<protocol::TrainMsg> coordinator;
};

// The (request, destination stage) pairs already reported, bounded FIFO.
class PeerRouteDedup {
 public:
  static constexpr size_t kCap = 4096;
  // True when the pair is new (it is then recorded, forgetting the oldest
  // pair beyond kCap).
  bool first_time(const protocol::RequestId& r, uint32_t dst);
  size_t size() const { return order_.size(); }

 private:
  std::set<std::pair<protocol::RequestId, uint32_t>> seen_;
  std::deque<std::pair<protocol::RequestId, uint32_t>> order_;
};

struct PeerLinkShared {
  Sender<PeerOutbound> peer_tx;
  Sender<std::optional<protocol::PeerRelayMap>> relay_map_tx;
  std::mutex inbound_mu;
  std::optional<InboundInject> inbound;
  SharedRoutes routes;
  std::shared_ptr<PeerLinkMetrics> metrics;
  std::mutex dedup_mu;
  PeerRouteDedup dedup;
  protocol::NodeId node_id{protocol::NodeId::from_bytes({})};
  // Derives an assignment's routes keyed by peer stage; set by the peer link
  // manager. Without one an assignment installs no routes.
  std::function<RouteMap(const protocol::MeshAssign&)> routes_of;
};

// Cloned freely; every clone shares the same state.
struct PeerLinkHandle {
  std::shared_ptr<PeerLinkShared> shared;

  // A handle with fresh queues; the receivers go to the peer send loop and
  // the relay-map task.
  static std::tuple<PeerLinkHandle, Receiver<PeerOutbound>,
                    Receiver<std::optional<protocol::PeerRelayMap>>>
  create(protocol::NodeId self, std::shared_ptr<const Clock> clock = nullptr);

  RouteMap routes_of(const protocol::MeshAssign& a) const {
    return shared->routes_of ? shared->routes_of(a) : RouteMap{};
  }
  PeerLinkMetricsSnapshot snapshot_metrics() const { return shared->metrics->snapshot(); }
};

}  // namespace quorvane::node

#include "node/transport/peer_link_handle.h"

namespace quorvane::node {

bool PeerRouteDedup::first_time(const protocol::RequestId& r, uint32_t dst) {
  auto key = std::make_pair(r, dst);
  if (seen_.contains(key)) return false;
  seen_.insert(key);
  order_.push_back(key);
  if (order_.size() > kCap) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

std::tuple<PeerLinkHandle, Receiver<PeerOutbound>, Receiver<std::optional<protocol::PeerRelayMap>>>
PeerLinkHandle::create(protocol::NodeId self, std::shared_ptr<const Clock> clock) {
  auto [ptx, prx] = make_chan<PeerOutbound>();
  auto [rtx, rrx] = make_chan<std::optional<protocol::PeerRelayMap>>();
  auto s = std::make_shared<PeerLinkShared>();
  s->peer_tx = std::move(ptx);
  s->relay_map_tx = std::move(rtx);
  s->metrics = std::make_shared<PeerLinkMetrics>(std::move(clock));
  s->node_id = self;
  return {PeerLinkHandle{std::move(s)}, std::move(prx), std::move(rrx)};
}

}  // namespace quorvane::node

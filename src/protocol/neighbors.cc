#include "protocol/neighbors.h"

#include <algorithm>

namespace quorvane::protocol {

std::set<NodeId> Neighbors::peer_ids() const {
  std::set<NodeId> ids;
  for (const auto* list : {&prev_stage, &next_stage, &infer_token_peers, &expert_peers}) {
    for (const PeerRef& p : *list) ids.insert(p.node_id);
  }
  for (const ReplicaPeer& r : replica_peers) ids.insert(r.peer.node_id);
  return ids;
}

bool Neighbors::is_departure_refresh_of(const Neighbors& previous) const {
  const std::set<NodeId> now = peer_ids();
  const std::set<NodeId> before = previous.peer_ids();
  return now.size() < before.size() &&
         std::includes(before.begin(), before.end(), now.begin(), now.end());
}

}  // namespace quorvane::protocol

#include "node/transport/peer_routes.h"

#include <utility>

namespace quorvane::node {

void JobRoutes::refresh(const protocol::JobId& job_id, uint64_t new_epoch, RouteMap routes) {
  RouteMap carried;
  for (const auto& [stage, fresh] : routes) {
    const PeerRoute* candidate = nullptr;
    if (!carried_routes.empty()) {
      if (auto it = carried_routes.find(stage); it != carried_routes.end()) candidate = &it->second;
    }
    if (!candidate) {
      if (auto it = current_routes.find(stage); it != current_routes.end()) {
        candidate = &it->second;
      }
    }
    if (candidate && candidate->job_id == fresh.job_id && candidate->peer_node == fresh.peer_node &&
        candidate->peer_key == fresh.peer_key && candidate->local_stage == fresh.local_stage &&
        candidate->peer_stage == fresh.peer_stage && candidate->epoch < fresh.epoch) {
      carried.emplace(stage, *candidate);
    }
  }
  current_routes = std::move(routes);
  carried_routes = std::move(carried);
  epoch = new_epoch;
  job = job_id;
}

void PeerRouteSet::unplaced(const protocol::JobId& j) {
  if (active_slot.holds(j)) active_slot = JobRoutes{};
  if (standby_slot.holds(j)) standby_slot = JobRoutes{};
}

std::vector<PeerEdgeKey> PeerRouteSet::current_edges() const {
  std::vector<PeerEdgeKey> keys;
  each([&](const JobRoutes& jr) {
    for (const auto& [_, r] : jr.current_routes) keys.push_back(PeerEdgeKey::of(r));
  });
  return keys;
}

void prune_edge_metrics(SharedRoutes& routes, PeerLinkMetrics& metrics) {
  std::vector<PeerEdgeKey> keep;
  {
    std::lock_guard g(routes.mu);
    keep = routes.set.current_edges();
  }
  metrics.retain_edges(keep);
}

void install_assignment_routes(SharedRoutes& routes, PeerLinkMetrics& metrics,
                               const protocol::JobId& job, uint64_t epoch, RouteMap new_routes) {
  {
    std::lock_guard g(routes.mu);
    PeerRouteSet& s = routes.set;
    JobRoutes* target = nullptr;
    if (auto it = s.by_job.find(job); it != s.by_job.end()) {
      target = &it->second;
    } else if (s.active_slot.holds(job)) {
      target = &s.active_slot;
    } else if (s.standby_slot.holds(job)) {
      target = &s.standby_slot;
    } else if (s.active_slot.job) {
      s.standby_slot = JobRoutes{};
      target = &s.standby_slot;
    } else {
      target = &s.active_slot;
    }
    target->refresh(job, epoch, std::move(new_routes));
  }
  prune_edge_metrics(routes, metrics);
}

void prune_acknowledged_routes(SharedRoutes& routes, PeerLinkMetrics& metrics,
                               const protocol::JobId& job, uint64_t epoch) {
  {
    std::lock_guard g(routes.mu);
    PeerRouteSet& s = routes.set;
    auto older = [epoch](RouteMap& m) {
      std::erase_if(m, [epoch](const auto& kv) { return kv.second.epoch < epoch; });
    };
    if (auto it = s.by_job.find(job); it != s.by_job.end()) {
      older(it->second.carried_routes);
    } else {
      if (s.standby_slot.holds(job)) {
        s.active_slot = std::move(s.standby_slot);
        s.standby_slot = JobRoutes{};
      }
      if (s.active_slot.holds(job)) older(s.active_slot.carried_routes);
    }
  }
  prune_edge_metrics(routes, metrics);
}

}  // namespace quorvane::node

#include "node/transport/slot_routes.h"

namespace quorvane::node {

SlotRoutes SlotRoutes::begin(std::optional<PeerLinkHandle> handle, const protocol::JobId& job) {
  if (!handle) return SlotRoutes(std::nullopt);
  auto& p = *handle->shared;
  {
    std::lock_guard g(p.routes.mu);
    auto& s = p.routes.set;
    if (s.active_slot.job && !s.active_slot.holds(job)) s.active_slot = JobRoutes{};
    if (s.standby_slot.job && !s.standby_slot.holds(job)) s.standby_slot = JobRoutes{};
  }
  prune_edge_metrics(p.routes, *p.metrics);
  return SlotRoutes(std::move(handle));
}

void SlotRoutes::unplaced(const protocol::JobId& job) {
  if (!handle_) return;
  auto& p = *handle_->shared;
  {
    std::lock_guard g(p.routes.mu);
    p.routes.set.unplaced(job);
  }
  prune_edge_metrics(p.routes, *p.metrics);
}

void SlotRoutes::stopped(const protocol::JobId& job) {
  if (!handle_) return;
  auto& p = *handle_->shared;
  {
    std::lock_guard g(p.routes.mu);
    if (p.routes.set.by_job.contains(job)) p.routes.set.stopped_jobs.insert(job);
    p.routes.set.unplaced(job);
  }
  prune_edge_metrics(p.routes, *p.metrics);
}

SlotRoutes::~SlotRoutes() {
  if (!handle_) return;
  auto& p = *handle_->shared;
  {
    std::lock_guard g(p.routes.mu);
    p.routes.set = PeerRouteSet{};
  }
  prune_edge_metrics(p.routes, *p.metrics);
}

}  // namespace quorvane::node

// The node's peer route tables: for every job it works on, which node holds
// each neighbouring stage and how to reach and authenticate it.
//
//   std::lock_guard g(handle.routes->mu);
//   install_assignment_routes(handle, job, epoch, routes);   // takes the lock itself
//
// Assignments from the coordinator fill the active slot (the standby slot
// while the active one still holds another job); served jobs live in
// by_job. Routes of an older epoch whose edge did not change are carried
// until an acknowledgement of a newer epoch retires them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "node/transport/peer_metrics.h"
#include "node/transport/peer_route.h"

namespace quorvane::node {

using RouteMap = std::map<uint32_t, PeerRoute>;  // peer stage -> route

struct JobRoutes {
  RouteMap current_routes;
  RouteMap carried_routes;
  uint64_t epoch = 0;
  std::optional<protocol::JobId> job;

  bool holds(const protocol::JobId& j) const { return job && *job == j; }
  // Replaces the job's routes, carrying an earlier route of each unchanged
  // edge (same job, peer node, key and stages, lower epoch).
  void refresh(const protocol::JobId& job_id, uint64_t new_epoch, RouteMap routes);
};

struct PeerRouteSet {
  std::map<protocol::JobId, JobRoutes> by_job;
  std::set<protocol::JobId> stopped_jobs;
  JobRoutes active_slot;
  JobRoutes standby_slot;

  // Empties the two fixed slots where they hold `job`; by_job is untouched.
  void unplaced(const protocol::JobId& job);
  // The edge keys of every current route (carried routes do not count).
  std::vector<PeerEdgeKey> current_edges() const;
  // Calls f(const JobRoutes&) in the search order: active, standby, by_job.
  template <class F>
  void each(F&& f) const {
    f(active_slot);
    f(standby_slot);
    for (const auto& [_, r] : by_job) f(r);
  }
};

// The shared, locked route set.
struct SharedRoutes {
  std::mutex mu;
  PeerRouteSet set;
};

// Drops the edge metrics of edges no current route has. Call without the
// route lock held.
void prune_edge_metrics(SharedRoutes& routes, PeerLinkMetrics& metrics);

// Installs an assignment's routes into its job's tables, then prunes metrics.
void install_assignment_routes(SharedRoutes& routes, PeerLinkMetrics& metrics,
                               const protocol::JobId& job, uint64_t epoch, RouteMap new_routes);

// An acknowledgement of (job, epoch): promotes a standby job to active and
// retires carried routes of older epochs; then prunes metrics.
void prune_acknowledged_routes(SharedRoutes& routes, PeerLinkMetrics& metrics,
                               const protocol::JobId& job, uint64_t epoch);

}  // namespace quorvane::node

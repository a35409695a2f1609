// The run history's cap and the reaping of per-node telemetry that nothing
// refers to any more.
//
//   uint64_t evicted = evict_runs_over_cap(summaries, jobs, 1000, reap);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "coordinator/state/lanes.h"

namespace quorvane::coordinator {

// What the cap reads of a stored run summary.
struct RunSummary {
  std::string state;
  std::optional<uint64_t> started_unix_s;
  uint64_t steps_completed = 0;
  uint64_t total_steps = 0;
};

// Evicts summaries, oldest start first (absent start = 0, ties in key order),
// until at most `cap` remain; summaries of jobs still in `jobs` are never
// evicted. `reap` is called with the job id of each evicted summary whose key
// is a job id. Returns the number evicted (add it to `runs_evicted`).
uint64_t evict_runs_over_cap(std::map<std::string, RunSummary>& summaries, const JobMap& jobs,
                             size_t cap, const std::function<void(const protocol::JobId&)>& reap);

// Removes the node's telemetry when no job lists it as a holder and its
// telemetry reports no job still in `jobs`. The map's value is the job the
// telemetry reports, if any.
void drop_stale_slotless_telemetry(
    std::unordered_map<protocol::NodeId, std::optional<protocol::JobId>>& telemetry,
    const JobMap& jobs, const protocol::NodeId& node);

}  // namespace quorvane::coordinator

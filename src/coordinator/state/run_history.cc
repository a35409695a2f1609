#include "coordinator/state/run_history.h"

#include <algorithm>

namespace quorvane::coordinator {
namespace {

std::optional<protocol::JobId> job_of_key(const std::string& key) {
  auto id = protocol::JobId::parse(key);
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace

uint64_t evict_runs_over_cap(std::map<std::string, RunSummary>& summaries, const JobMap& jobs,
                             size_t cap, const std::function<void(const protocol::JobId&)>& reap) {
  uint64_t evicted = 0;
  while (summaries.size() > cap) {
    auto victim = summaries.end();
    uint64_t oldest = 0;
    for (auto it = summaries.begin(); it != summaries.end(); ++it) {
      auto id = job_of_key(it->first);
      if (id && jobs.contains(*id)) continue;
      uint64_t start = it->second.started_unix_s.value_or(0);
      if (victim == summaries.end() || start < oldest) {
        victim = it;
        oldest = start;
      }
    }
    if (victim == summaries.end()) break;
    auto id = job_of_key(victim->first);
    summaries.erase(victim);
    ++evicted;
    if (id && reap) reap(*id);
  }
  return evicted;
}

void drop_stale_slotless_telemetry(
    std::unordered_map<protocol::NodeId, std::optional<protocol::JobId>>& telemetry,
    const JobMap& jobs, const protocol::NodeId& node) {
  auto it = telemetry.find(node);
  if (it == telemetry.end()) return;
  for (const auto& [id, j] : jobs) {
    if (std::find(j.nodes.begin(), j.nodes.end(), node) != j.nodes.end()) return;
  }
  if (it->second && jobs.contains(*it->second)) return;
  telemetry.erase(it);
}

}  // namespace quorvane::coordinator

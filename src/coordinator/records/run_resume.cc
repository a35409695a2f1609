#include "coordinator/records/run_resume.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>

#include "coordinator/persist/persist_log.h"
#include "store/object_key.h"

namespace quorvane::coordinator {

namespace {

bool boundary_complete(const ResumeBoundary& b, const JobResume& stored, const JobRecords& records,
                       bool stateful) {
  if (b.lanes.empty()) return stored.num_stages == 0;
  const uint32_t replicas = std::max<uint32_t>(stored.num_replicas, 1);
  for (uint32_t stage = 0; stage < stored.num_stages; ++stage) {
    for (uint32_t replica = 0; replica < replicas; ++replica) {
      auto lane = std::ranges::find_if(
          b.lanes, [&](const ResumeLane& l) { return l.stage == stage && l.replica == replica; });
      if (lane == b.lanes.end() || !records.restore_point(lane->uri, stateful)) return false;
    }
  }
  return true;
}

}  // namespace

JobResume recorded_autonomous_resume(const JobResume& stored, const JobRecords& records,
                                     bool stateful) {
  if (stored.last_checkpoint_step == 0) return stored;
  if (stored.resume_boundary.value &&
      boundary_complete(*stored.resume_boundary.value, stored, records, stateful)) {
    return stored;
  }
  std::set<uint64_t, std::greater<>> steps;
  for (const auto& [key, c] : records.checkpoints()) {
    if (c.epoch == stored.epoch && c.step <= stored.last_checkpoint_step) steps.insert(c.step);
  }
  const std::string job = stored.job_id.to_string();
  const uint32_t replicas = std::max<uint32_t>(stored.num_replicas, 1);
  for (uint64_t step : steps) {
    ResumeBoundary b;
    b.step = step;
    bool complete = true;
    for (uint32_t stage = 0; stage < stored.num_stages && complete; ++stage) {
      for (uint32_t replica = 0; replica < replicas && complete; ++replica) {
        std::string key = fmt::format("{}/stage={}/replica={}/epoch={}/step={}.bin", job, stage,
                                      replica, stored.epoch, step);
        if (!records.restore_point(key, stateful)) {
          complete = false;
        } else {
          b.lanes.push_back(ResumeLane{stage, replica, std::move(key)});
        }
      }
    }
    if (complete) {
      JobResume out = stored;
      out.last_checkpoint_step = step;
      out.resume_boundary.value = std::move(b);
      return out;
    }
  }
  JobResume out = stored;
  out.last_checkpoint_step = 0;
  out.resume_boundary.value.reset();
  return out;
}

std::optional<JobResume> choose_run_resume(std::string_view run,
                                           const std::optional<JobResume>& stored,
                                           const JobRecords* records, bool stateful) {
  if (!stored || records == nullptr) return std::nullopt;
  JobResume chosen = recorded_autonomous_resume(*stored, *records, stateful);
  if (chosen.last_checkpoint_step != stored->last_checkpoint_step) {
    persist_log().warn(
        "run resume boundary is not a restore point on every lane (no recorded digest, or for a "
        "stateful reducer no paired sibling) — resuming from the newest one that is run={} job={} "
        "from_step={} to_step={}",
        run, stored->job_id.to_string(), stored->last_checkpoint_step, chosen.last_checkpoint_step);
  }
  return chosen;
}

}  // namespace quorvane::coordinator

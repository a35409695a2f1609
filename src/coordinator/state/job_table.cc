#include "coordinator/state/job_table.h"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace quorvane::coordinator {

const RunningJob* JobTable::job_by_id(const protocol::JobId& id) const {
  auto it = jobs.find(id);
  return it == jobs.end() ? nullptr : &it->second;
}

RunningJob* JobTable::job_by_id_mut(const protocol::JobId& id) {
  auto it = jobs.find(id);
  return it == jobs.end() ? nullptr : &it->second;
}

std::optional<RunningJob> JobTable::put_job(RunningJob job) {
  const protocol::JobId id = job.id;
  std::optional<RunningJob> old;
  if (auto it = jobs.find(id); it != jobs.end()) {
    spdlog::warn("job replaced under its id job_id={}", id.to_string());
    old = std::move(it->second);
    it->second = std::move(job);
  } else {
    jobs.emplace(id, std::move(job));
  }
  return old;
}

std::optional<RunningJob> JobTable::put_driven_job(RunningJob job, EntryOwner owner) {
  const protocol::JobId id = job.id;
  auto old = put_job(std::move(job));
  driven_sessions.insert_or_assign(id, DrivenSession{std::move(owner), driven_seq++});
  return old;
}

RunningJob* JobTable::driven_job(const protocol::JobId& session) {
  if (!driven_sessions.contains(session)) return nullptr;
  return job_by_id_mut(session);
}

void JobTable::note_driven(const protocol::JobId& id) {
  if (RunningJob* j = job_by_id_mut(id)) j->driven_call_seen = true;
}

std::vector<protocol::NodeId> JobTable::freed_holders(const RunningJob& job) const {
  std::vector<protocol::NodeId> out;
  for (const auto& n : job.nodes) {
    bool listed = std::any_of(jobs.begin(), jobs.end(), [&](const auto& kv) {
      return std::find(kv.second.nodes.begin(), kv.second.nodes.end(), n) != kv.second.nodes.end();
    });
    if (!listed) out.push_back(n);
  }
  return out;
}

}  // namespace quorvane::coordinator

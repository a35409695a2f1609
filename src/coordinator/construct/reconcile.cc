// Boot reconciliation of the pending driven resumes, the object records and
// the run roster.
#include <spdlog/spdlog.h>

#include <set>

#include "coordinator/construct/coordinator_state.h"

namespace quorvane::coordinator {

namespace internal {
// object_records.cc: (missing lanes, the downgraded record) from the job's
// object records, or why they cannot be read.
std::expected<std::pair<uint64_t, std::optional<JobResume>>, std::string> check_resume(
    ObjectRecordBook& book, const std::filesystem::path& root, const JobResume& r,
    const LaneLookups& lookups);
}  // namespace internal

namespace asio = boost::asio;

namespace {

bool terminal(const std::string& state) {
  return state == "completed" || state == "cancelled" || state == "interrupted" ||
         state == "failed";
}

}  // namespace

void CoordinatorState::end_retired_rows(Inner& in, const std::vector<protocol::JobId>& retired,
                                        ReconcileReport& report) {
  for (const auto& job : retired) {
    auto row = in.runs.rows.find(job.to_string());
    if (row == in.runs.rows.end() || terminal(row->second.state)) continue;
    const bool done =
        row->second.total_steps >= 1 && row->second.steps_completed >= row->second.total_steps;
    row->second.state = done ? "completed" : "interrupted";
    ++(done ? report.completed : report.interrupted);
  }
}

asio::awaitable<void> CoordinatorState::downgrade_missing_resume_boundary_at_boot() {
  if (!config.checkpoint_store_base) co_return;
  const std::filesystem::path root = *config.checkpoint_store_base;
  auto record_lock = co_await resume_snapshots_mu.lock();
  bool replaced = false;
  {
    auto pending = co_await pending_resumes_mu.lock();
    for (auto& [job, entry] : pending_resumes) {
      const LaneLookups lookups = lane_lookups_ ? lane_lookups_(entry.resume) : LaneLookups{};
      auto checked = internal::check_resume(*object_records, root, entry.resume, lookups);
      if (!checked) {
        spdlog::warn(
            "boot reconcile: object records unreadable — not downgrading the resume point; job={} "
            "error={}",
            job.to_string(), checked.error());
        continue;
      }
      if (!checked->second) continue;
      spdlog::warn(
          "resumable job's __resume__ checkpoint is missing on some lanes — downgrading the resume "
          "point to its acked client save; job={} from_step={} to_step={} missing_resume_lanes={} "
          "num_stages={} num_replicas={}",
          job.to_string(), entry.resume.last_checkpoint_step, checked->second->last_checkpoint_step,
          checked->first, entry.resume.num_stages, entry.resume.num_replicas);
      entry.resume = std::move(*checked->second);
      replaced = true;
    }
  }
  if (replaced) {
    if (auto w = co_await write_resume_record(resume_snapshots); !w) {
      spdlog::warn("boot reconcile: persisting the downgraded resume snapshot failed; error={}",
                   w.error().message());
    }
  }
}

asio::awaitable<std::vector<protocol::JobId>> CoordinatorState::reconcile_pending_resume(
    ReconcileReport& report) {
  co_await downgrade_missing_resume_boundary_at_boot();
  std::vector<JobResume> resumes;
  {
    auto pending = co_await pending_resumes_mu.lock();
    for (const auto& [job, entry] : pending_resumes) resumes.push_back(entry.resume);
  }
  std::vector<protocol::JobId> kept, dropped, failed;
  for (const auto& r : resumes) {
    const std::string id = r.job_id.to_string();
    bool ended = false;
    {
      auto g = co_await inner.lock();
      auto row = g->runs.rows.find(id);
      ended = row != g->runs.rows.end() && terminal(row->second.state);
    }
    uint64_t missing = 0;
    if (config.checkpoint_store_base) {
      const LaneLookups lookups = lane_lookups_ ? lane_lookups_(r) : LaneLookups{};
      auto checked =
          internal::check_resume(*object_records, *config.checkpoint_store_base, r, lookups);
      if (!checked) {
        spdlog::warn(
            "boot reconcile: object records unreadable — keeping the resume record; job={} "
            "error={}",
            id, checked.error());
      } else {
        missing = checked->first;
      }
    }
    if (ended) {
      spdlog::info("resume snapshot names a terminal run — not resuming; job={}", id);
      dropped.push_back(r.job_id);
    } else if (missing > 0) {
      spdlog::warn(
          "resumable job's checkpoint shards are missing from the store — marking failed, not "
          "resuming; job={} missing_lanes={} num_stages={} num_replicas={} checkpoint_step={}",
          id, missing, r.num_stages, r.num_replicas, r.last_checkpoint_step);
      failed.push_back(r.job_id);
      dropped.push_back(r.job_id);
    } else {
      kept.push_back(r.job_id);
    }
  }
  if (!failed.empty()) {
    auto g = co_await inner.lock();
    for (const auto& job : failed) {
      auto row = g->runs.rows.find(job.to_string());
      if (row == g->runs.rows.end()) continue;
      row->second.state = "failed";
      row->second.failure = JobFailure::kCheckpointMissing;
      ++report.failed_missing_shards;
    }
  }
  for (const auto& job : dropped) {
    report.resume_dropped = true;
    if (auto r = co_await retire_resume_snapshot(job); !r) {
      spdlog::warn("boot reconcile: clearing the resume snapshot failed; job={} error={}",
                   job.to_string(), r.error().message());
    }
  }
  co_return kept;
}

asio::awaitable<CoordinatorState::ReconcileReport>
CoordinatorState::reconcile_persisted_jobs_at_boot() {
  ReconcileReport report;
  const auto kept = co_await reconcile_pending_resume(report);
  std::vector<protocol::JobId> retired;
  uint64_t suspended = 0;
  if (parts_) retired = co_await parts_->retire_pending_past_caps();
  {
    auto g = co_await inner.lock();
    end_retired_rows(*g, retired, report);
  }
  if (parts_) suspended = co_await parts_->suspend_pending_rows();
  const bool run_registry_unreadable = parts_ && parts_->unreadable().run_registry;
  const bool hold = resume_record_state.load(std::memory_order_acquire) != kResumeReadable ||
                    run_registry_unreadable;
  if (hold) {
    spdlog::warn(
        "boot reconcile: the resume record or the run registry could not be read — no training run "
        "is ended until it is");
  }
  {
    auto g = co_await inner.lock();
    std::set<std::string> live;
    for (const auto& [id, job] : g->jobs.jobs) live.insert(id.to_string());
    if (parts_) {
      for (const auto& id : parts_->unfinished_run_jobs()) live.insert(id.to_string());
    }
    for (const auto& id : kept) live.insert(id.to_string());
    if (!hold) {
      for (auto& [key, row] : g->runs.rows) {
        if (row.kind != "train" || terminal(row.state) || live.contains(row.job_id)) continue;
        const bool done = row.total_steps >= 1 && row.steps_completed >= row.total_steps;
        row.state = done ? "completed" : "interrupted";
        ++(done ? report.completed : report.interrupted);
      }
    }
  }
  if (report.failed_missing_shards + report.completed + report.interrupted > 0 ||
      report.resume_dropped || !retired.empty() || suspended > 0) {
    if (auto r = co_await save_runs(); !r) {
      spdlog::warn("boot reconcile: persisting reconciled run states failed; error={}",
                   r.error().message());
    }
  }
  spdlog::info(
      "boot reconcile: persisted job states vs checkpoint store; failed_missing_shards={} "
      "suspended={} completed={} interrupted={} resume_dropped={}",
      report.failed_missing_shards, suspended, report.completed, report.interrupted,
      report.resume_dropped);
  co_return report;
}

}  // namespace quorvane::coordinator

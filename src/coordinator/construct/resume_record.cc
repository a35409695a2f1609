// The driven-session resume record "jobs/driven-resume.json": its boot
// load, its one writer, the retirement of one job and the re-read while it
// cannot be read.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "coordinator/construct/coordinator_state.h"

namespace quorvane::coordinator {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kResumeKey = "jobs/driven-resume.json";
constexpr uint64_t kWarnEvery = 600;

RegistryReadError as_read_error(const ResumeLoadError& e) {
  if (auto* s = std::get_if<store::StoreError>(&e.cause)) return RegistryReadError{*s};
  if (auto* a = std::get_if<SetAsideFailed>(&e.cause)) return RegistryReadError{*a};
  return RegistryReadError{NewerSchemaRecord{std::string(kResumeKey), e.message()}};
}

}  // namespace

void CoordinatorState::note_resume_unreadable(const ResumeLoadError& e, bool at_boot) {
  const uint8_t was = resume_record_state.exchange(kResumeUnreadable, std::memory_order_acq_rel);
  const auto failure = ReadFailure::of(as_read_error(e));
  auto warn = [&] {
    if (at_boot) {
      spdlog::warn(
          "the resume record cannot be read — it is left untouched, and until it reads no driven "
          "session is placed, no retention sweep runs and boot ends no training run; moving it "
          "aside gives up the resumes it holds; it is read again every snapshot tick; uri={} "
          "cause={} remedy={} error={}",
          kResumeKey, failure.text(), failure.remedy(), e.message());
    } else {
      spdlog::warn(
          "the resume record still cannot be read — it is left untouched, no driven session is "
          "placed and the retention sweep waits; moving it aside gives up the resumes it holds; it "
          "is read again every snapshot tick; uri={} cause={} remedy={} error={}",
          kResumeKey, failure.text(), failure.remedy(), e.message());
    }
  };
  if (was != kResumeUnreadable) {
    resume_record_unreadable_events.fetch_add(1, std::memory_order_acq_rel);
    resume_record_last_warned.store(0, std::memory_order_release);
    warn();
    return;
  }
  const uint64_t now = now_unix_secs();
  const uint64_t last = resume_record_last_warned.load(std::memory_order_acquire);
  const uint64_t until = last > UINT64_MAX - kWarnEvery ? UINT64_MAX : last + kWarnEvery;
  if (last == 0 || now < until) {
    if (last == 0) resume_record_last_warned.store(std::max<uint64_t>(now, 1));
    spdlog::debug("resume record still cannot be read; error={}", e.message());
    return;
  }
  resume_record_last_warned.store(now, std::memory_order_release);
  warn();
}

asio::awaitable<std::expected<void, std::string>> CoordinatorState::load_job_resume() {
  if (!store) co_return std::expected<void, std::string>{};
  co_await note_pre_launch_resume_record(*store);
  auto record_lock = co_await resume_snapshots_mu.lock();
  auto loaded = co_await DrivenResumeEntry::load_record(*store);
  if (!loaded) {
    note_resume_unreadable(loaded.error(), true);
    co_return std::unexpected(loaded.error().message());
  }
  resume_record_state.exchange(kResumeReadable, std::memory_order_acq_rel);
  const uint64_t now = now_unix_secs();
  auto pending = co_await pending_resumes_mu.lock();
  for (auto& [job, entry] : *loaded) {
    if (!entry.suspended_at) entry.suspended_at = now;
    spdlog::info(
        "resumable job restored — will resume from checkpoint on its owner's open (E3); job={} "
        "epoch={} checkpoint_step={}",
        job.to_string(), entry.resume.epoch, entry.resume.last_checkpoint_step);
    pending_resumes.insert_or_assign(job, std::move(entry));
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::map<protocol::JobId, uint64_t>, store::StoreError>>
CoordinatorState::write_resume_record(const std::map<protocol::JobId, DrivenResumeEntry>& entries) {
  using R = std::expected<std::map<protocol::JobId, uint64_t>, store::StoreError>;
  if (!store) co_return R{};
  if (resume_record_state.load(std::memory_order_acquire) >= kResumeUnreadable) {
    co_return std::unexpected(internal::table_write_refusal(kResumeKey));
  }
  DrivenResumeEntry::Map all;
  {
    auto pending = co_await pending_resumes_mu.lock();
    all = pending_resumes;
  }
  for (const auto& [job, entry] : entries) all.insert_or_assign(job, entry);
  const std::string text = DrivenResumeEntry::record_json(all);
  std::vector<uint8_t> bytes(text.begin(), text.end());
  auto put = co_await store->put(std::string(kResumeKey), bytes);
  if (!put) co_return std::unexpected(put.error());
  std::map<protocol::JobId, uint64_t> high_water;
  for (const auto& [job, entry] : all) high_water.emplace(job, entry.resume.epoch_high_water);
  co_return high_water;
}

asio::awaitable<store::StoreResult<void>> CoordinatorState::retire_resume_snapshot(
    protocol::JobId job) {
  auto record_lock = co_await resume_snapshots_mu.lock();
  {
    auto pending = co_await pending_resumes_mu.lock();
    pending_resumes.erase(job);
  }
  resume_snapshots.erase(job);
  if (!store) co_return store::StoreResult<void>{};
  auto written = co_await write_resume_record(resume_snapshots);
  if (!written) co_return std::unexpected(written.error());
  co_return store::StoreResult<void>{};
}

asio::awaitable<void> CoordinatorState::reread_resume_record() {
  if (!store || resume_record_state.load(std::memory_order_acquire) == kResumeReadable) co_return;
  auto record_lock = co_await resume_snapshots_mu.lock();
  auto loaded = co_await DrivenResumeEntry::load_record(*store);
  if (!loaded) {
    note_resume_unreadable(loaded.error(), false);
    co_return;
  }
  resume_record_state.exchange(kResumeRecovering, std::memory_order_acq_rel);
  const uint64_t now = now_unix_secs();
  bool missing = false;
  {
    auto pending = co_await pending_resumes_mu.lock();
    for (const auto& [job, entry] : pending_resumes) {
      if (!loaded->contains(job)) missing = true;
    }
    for (auto& [job, entry] : *loaded) {
      if (pending_resumes.contains(job) || resume_snapshots.contains(job)) continue;
      if (!entry.suspended_at) entry.suspended_at = now;
      spdlog::info(
          "resumable job restored from a resume record readable again — reconciled as boot would, "
          "then resumed on its owner's open; job={} epoch={} checkpoint_step={}",
          job.to_string(), entry.resume.epoch, entry.resume.last_checkpoint_step);
      pending_resumes.emplace(job, std::move(entry));
    }
  }
  if (missing) {
    spdlog::warn("a resume pending in memory is missing from the record read again — writing it");
    if (auto w = co_await write_resume_record(resume_snapshots); !w) {
      spdlog::warn(
          "persisting the pending resumes failed — the next snapshot tick writes them; "
          "error={}",
          w.error().message());
    }
  }
  record_lock.unlock();
  // Reconcile as boot would.
  ReconcileReport report;
  (void)co_await reconcile_pending_resume(report);
  uint64_t retired_rows = 0, suspended = 0;
  if (parts_) {
    auto retired = co_await parts_->retire_pending_past_caps();
    retired_rows = retired.size();
    auto g = co_await inner.lock();
    end_retired_rows(*g, retired, report);
  }
  if (parts_) suspended = co_await parts_->suspend_pending_rows();
  if (report.failed_missing_shards + report.completed + report.interrupted > 0 ||
      report.resume_dropped || retired_rows > 0 || suspended > 0) {
    if (auto r = co_await save_runs(); !r) {
      spdlog::warn("recovered resume reconcile: persisting run states failed; error={}",
                   r.error().message());
    }
  }
  if (resume_record_state.exchange(kResumeReadable, std::memory_order_acq_rel) != kResumeReadable) {
    spdlog::warn(
        "resume record readable again — it is written, and driven sessions are placed, "
        "from now on");
  }
}

}  // namespace quorvane::coordinator

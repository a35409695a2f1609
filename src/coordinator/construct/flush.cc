// The durable state flush and the snapshot tick.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "coordinator/construct/coordinator_state.h"
#include "coordinator/construct/membership_file.h"

namespace quorvane::coordinator {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kAtomicDecisionsKey = "atomic/decisions.json";
constexpr uint64_t kWarnEvery = 600;

void warn_failed(std::string_view what, const PartResult& r, bool quiet_when_unreadable) {
  if (r) return;
  if (quiet_when_unreadable && r.error().unreadable) return;
  spdlog::warn("{}; error={}", what, r.error().text);
}
}  // namespace

asio::awaitable<void> CoordinatorState::persist_membership() {
  if (membership_read.unreadable()) co_return;  // refused; the tick reads it again
  std::vector<KnownNode> nodes;
  uint64_t ticket = 0;
  {
    auto g = co_await inner.lock();
    if (!g->registry) co_return;  // no registry: nothing is known to write
    nodes = g->registry->snapshot();
    ticket = membership_writer_.ticket();
  }
  auto bytes = membership_file_bytes(nodes);
  if (!bytes) {
    spdlog::warn("membership flush failed; error={}", bytes.error());
    co_return;
  }
  auto put = co_await membership_writer_.put(*store, std::string(kMembershipKey), ticket, *bytes);
  if (!put) spdlog::warn("membership flush failed; error={}", put.error().message());
}

asio::awaitable<void> CoordinatorState::reread_published_models() {
  auto r = co_await published.load(*store);
  if (r) {
    spdlog::warn("published-model registry readable again — publishes resume");
    co_return;
  }
  const uint64_t now = now_unix_secs();
  const uint64_t last = published_last_warned.load(std::memory_order_acquire);
  const uint64_t until = last > UINT64_MAX - kWarnEvery ? UINT64_MAX : last + kWarnEvery;
  if (last == 0 || now < until) {
    if (last == 0) published_last_warned.store(std::max<uint64_t>(now, 1));
    spdlog::debug("published-model registry still cannot be read; error={}", r.error().message());
    co_return;
  }
  published_last_warned.store(now);
  auto failure = ReadFailure::of(r.error());
  spdlog::warn(
      "the published-model registry still cannot be read — it is left untouched and every publish "
      "is refused; it is read again every snapshot tick; uri={} cause={} remedy={} error={}",
      ModelRegistry::snapshot_uri(), failure.text(), failure.remedy(), r.error().message());
}

asio::awaitable<void> CoordinatorState::persist_published_models() {
  if (published.unreadable()) co_await reread_published_models();
  if (published.unreadable()) co_return;  // refused; the stored file stays untouched
  uint64_t ticket = published_writer_.ticket();
  auto bytes = ModelRegistry::file_bytes(published.list_all());
  auto put =
      co_await published_writer_.put(*store, std::string(kPublishedModelsKey), ticket, bytes);
  if (!put) spdlog::warn("published-model registry flush failed; error={}", put.error().message());
}

asio::awaitable<bool> CoordinatorState::flush_durable_state() {
  // 1. Billing phase entry and the log's mark.
  auto entry = co_await wal_phase->enter();
  std::optional<WalMark> mark;
  if (entry.locked()) mark = co_await wal_phase->wal_mark(billing_.get());
  // 2.
  const uint64_t now = now_unix_secs();
  // 3. Linked-app spend sweep, only over a faithful app-link table.
  if (app_links->faithful() && billing_) {
    auto live =
        co_await app_links->read([now](const LinkTable& t) { return live_approvals(t, now); });
    co_await billing_->sweep_link_spend(std::move(live));
  }
  // 4. Atomic decisions: their failure keeps the whole log and ends the pass.
  if (store && parts_) {
    auto bytes = co_await parts_->atomic_snapshot_bytes();
    store::StoreResult<void> put;
    if (bytes) put = co_await store->put(std::string(kAtomicDecisionsKey), *bytes);
    if (!bytes || !put) {
      spdlog::warn(
          "atomic decision snapshot failed; WAL retained by next failed-safe append; error={}",
          bytes ? put.error().message() : bytes.error());
      co_return false;  // `entry` releases the flush lock and counts out
    }
  }
  // 5. Billing snapshots and compaction; the rest runs without the lock.
  co_await wal_phase->save_until(billing_.get(), mark);
  entry.exit();
  // 6-7.
  if (store) {
    co_await persist_membership();
    co_await persist_published_models();
  }
  // 8-9.
  bool result = true;
  if (parts_) {
    (void)co_await parts_->persist_deployments();
    result = static_cast<bool>(co_await parts_->persist_run_registry());
  }
  // 10-11.
  if (store && resume_record_state.load(std::memory_order_acquire) != kResumeReadable) {
    co_await reread_resume_record();
  }
  if (parts_) {
    warn_failed("job-resume flush failed", co_await parts_->save_job_resume(), true);
  }
  // 12-13. Each table's failure is its own; the next table is still written.
  if (auto r = co_await api_keys->save(); !r) {
    spdlog::warn("api-key table flush failed; error={}", r.error().debug());
  }
  if (auto r = co_await app_links->save(); !r) {
    spdlog::warn("app-link table flush failed; error={}", r.error().message());
  }
  if (parts_) {
    // 14.
    warn_failed("contribution presence flush failed", co_await parts_->save_contribution(), false);
  }
  // 15.
  if (auto r = co_await research->save(); !r) {
    spdlog::warn("research store flush failed; error={}", r.error().debug());
  }
  // 16.
  if (parts_) {
    warn_failed("batch store flush failed", co_await parts_->save_batches(), false);
  }
  // 17.
  if (auto r = co_await save_runs(); !r) {
    spdlog::warn("run/metrics flush failed; error={}", r.error().message());
  }
  if (parts_) {
    // 18-19.
    if (store) {
      warn_failed("Apple Metal calibration flush failed",
                  co_await parts_->save_apple_metal_calibration(), true);
      warn_failed("serving calibration flush failed", co_await parts_->save_serving_calibration(),
                  true);
    }
  }
  co_return result;
}

asio::awaitable<void> CoordinatorState::snapshot_tick() {
  // 1. Tables that could not be read are read again, one after another.
  if (membership_read.unreadable()) co_await load_membership();
  if (parts_) {
    auto u = parts_->unreadable();
    if (u.deployments && co_await parts_->load_deployments())
      co_await parts_->reconcile_deployments();
    if (u.run_registry && co_await parts_->load_run_registry()) co_await parts_->reconcile_runs();
  }
  if (roster_read.unreadable() || metrics_read.unreadable()) {
    co_await load_run_history(roster_read.unreadable(), metrics_read.unreadable());
  }
  if (parts_) {
    auto u = parts_->unreadable();
    if (u.apple_metal) co_await parts_->load_apple_metal_calibration();
    if (u.serving_calibration) co_await parts_->load_serving_calibration();
    if (u.batches) (void)co_await parts_->load_batches();
    if (u.env_registry && store) (void)co_await parts_->load_env_registry(now_unix_secs());
  }
  // 2.
  bool persisted = co_await flush_durable_state();
  // 4. A waiting placement gets one more registry write in this tick.
  if (!persisted && placement_wait.load(std::memory_order_acquire) != 0 && parts_) {
    persisted = static_cast<bool>(co_await parts_->persist_run_registry());
  }
  // 3.
  if (persisted && placement_wait.exchange(0, std::memory_order_acq_rel) != 0 && parts_) {
    co_await parts_->reconcile_runs();
  }
}

}  // namespace quorvane::coordinator

// The run history's load and save passes.
#include <spdlog/spdlog.h>

#include "coordinator/construct/coordinator_state.h"

namespace quorvane::coordinator {

namespace asio = boost::asio;

namespace {
enum class Outcome : uint8_t { kNotRead, kLoaded, kAbsent, kUnreadable };

template <class T>
Outcome outcome_of(const std::expected<std::optional<T>, RegistryReadError>& r) {
  if (!r) return Outcome::kUnreadable;
  return r->has_value() ? Outcome::kLoaded : Outcome::kAbsent;
}
bool merged(Outcome o) { return o == Outcome::kLoaded || o == Outcome::kAbsent; }
}  // namespace

asio::awaitable<void> CoordinatorState::load_run_history(bool read_runs, bool read_metrics) {
  if (!store) co_return;
  const uint64_t now = now_unix_secs();
  Outcome runs_outcome = Outcome::kNotRead, metrics_outcome = Outcome::kNotRead;
  std::optional<std::vector<RosterSummary>> rows;
  std::optional<MetricsMap> series;
  if (read_runs) {
    auto r = co_await read_registry<std::vector<RosterSummary>>(
        "run roster", std::string(kRunsKey), roster_read, now, *store,
        [](std::span<const uint8_t> b) { return decode_roster(b); });
    runs_outcome = outcome_of(r);
    if (r && *r) rows = std::move(**r);
  }
  if (read_metrics) {
    auto r = co_await read_registry<MetricsMap>(
        "run metrics", std::string(kJobMetricsKey), metrics_read, now, *store,
        [](std::span<const uint8_t> b) { return decode_metrics(b); });
    metrics_outcome = outcome_of(r);
    if (r && *r) series = std::move(**r);
  }
  {
    auto g = co_await inner.lock();
    Inner& in = *g;
    auto live = [&in](const protocol::JobId& id) { return in.jobs.job_by_id(id) != nullptr; };
    if (rows) merge_roster(in.runs, std::move(*rows));
    if (series) merge_series(in.runs, std::move(*series), read_runs, live);
    if (merged(metrics_outcome)) in.runs.pending_cuts.clear();
    evict_over_cap(in.runs, kRosterCap, live);
  }
  if (merged(runs_outcome)) mark_merged("run roster", kRunsKey, roster_read);
  if (merged(metrics_outcome)) mark_merged("run metrics", kJobMetricsKey, metrics_read);
}

asio::awaitable<store::StoreResult<void>> CoordinatorState::save_runs() {
  if (!store) co_return store::StoreResult<void>{};
  auto save_guard = co_await runs_save_lock_.lock();
  const bool runs_writable = !roster_read.unreadable();
  const bool metrics_writable = !metrics_read.unreadable();
  std::vector<RosterSummary> rows;
  MetricsMap series;
  {
    auto g = co_await inner.lock();
    Inner& in = *g;
    if (summary_view_) {
      for (const auto& [id, session] : in.jobs.driven_sessions) {
        if (auto row = summary_view_(in, id)) {
          std::string key = row->job_id;
          in.runs.rows.insert_or_assign(std::move(key), std::move(*row));
        }
      }
    }
    evict_over_cap(in.runs, kRosterCap,
                   [&in](const protocol::JobId& id) { return in.jobs.job_by_id(id) != nullptr; });
    rows.reserve(in.runs.rows.size());
    for (const auto& [key, row] : in.runs.rows) rows.push_back(row);
    series = in.runs.metrics;
  }
  if (runs_writable) {
    std::string text = encode_roster(rows);
    std::vector<uint8_t> bytes(text.begin(), text.end());
    auto put = co_await store->put(std::string(kRunsKey), bytes);
    if (!put) co_return put;
  } else {
    spdlog::debug("not written: it could not be read; uri={}", kRunsKey);
  }
  if (metrics_writable) {
    std::string text = encode_metrics(series);
    std::vector<uint8_t> bytes(text.begin(), text.end());
    auto put = co_await store->put(std::string(kJobMetricsKey), bytes);
    if (!put) co_return put;
  } else {
    spdlog::debug("not written: it could not be read; uri={}", kJobMetricsKey);
  }
  co_return store::StoreResult<void>{};
}

}  // namespace quorvane::coordinator

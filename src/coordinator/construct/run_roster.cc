#include "coordinator/construct/run_roster.h"

#include <algorithm>
#include <cmath>

#include "wire/wire.h"

namespace quorvane::coordinator {

namespace {

std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

void finite_or_zero(double& v) {
  if (!std::isfinite(v)) v = 0;
}
template <class F>
void finite_or_null(std::optional<F>& v) {
  if (v && !std::isfinite(*v)) v.reset();
}

constexpr std::array<std::string_view, 5> kLossAxis = {"loss", "flops", "grad_norm", "tokens_per_s",
                                                       "mesh_peak_mem_bytes"};

}  // namespace

std::expected<std::vector<RosterSummary>, ParseFailure> decode_roster(std::span<const uint8_t> b) {
  auto rows = wire::from_json<std::vector<RosterSummary>>(as_text(b));
  if (!rows) return std::unexpected(ParseFailure::of(rows.error()));
  return std::move(*rows);
}

std::string encode_roster(const std::vector<RosterSummary>& rows) {
  std::vector<RosterSummary> clean = rows;
  for (auto& r : clean) {
    for (double* v : {&r.progress, &r.throughput_tokens_per_s, &r.rps, &r.tps, &r.latency_p95_ms}) {
      finite_or_zero(*v);
    }
    finite_or_null(r.latest_loss);
    finite_or_null(r.eta_secs);
    if (r.placement) {
      finite_or_zero(r.placement->telemetry_coverage);
      finite_or_null(r.placement->baseline_adjacent_transfer_us);
      finite_or_null(r.placement->selected_adjacent_transfer_us);
      finite_or_null(r.placement->estimated_gain_us);
    }
  }
  return wire::to_json(clean);
}

std::expected<MetricsMap, ParseFailure> decode_metrics(std::span<const uint8_t> b) {
  using Raw = std::map<std::string, Series>;
  auto raw = wire::from_json<Raw>(as_text(b));
  if (!raw) return std::unexpected(ParseFailure::of(raw.error()));
  MetricsMap out;
  for (auto& [key, series] : *raw) {
    auto id = protocol::JobId::parse(key);
    if (!id) {
      return std::unexpected(
          ParseFailure{UnparsableReason::kData, "job key `" + key + "` is not a job id"});
    }
    out.insert_or_assign(*id, std::move(series));
  }
  return out;
}

std::string encode_metrics(const MetricsMap& metrics) {
  std::map<std::string, Series> raw;
  for (const auto& [id, series] : metrics) {
    Series clean;
    for (const auto& [name, points] : series) {
      auto& out = clean[name];
      for (const auto& p : points) {
        if (std::isfinite(p.value) && std::isfinite(p.t_s)) out.push_back(p);
      }
    }
    raw.emplace(id.to_string(), std::move(clean));
  }
  return wire::to_json(raw);
}

void merge_roster(RunRoster& roster, std::vector<RosterSummary> loaded) {
  for (auto& row : loaded) {
    std::string key = row.job_id;
    roster.rows.try_emplace(std::move(key), std::move(row));
  }
}

void merge_series(RunRoster& roster, MetricsMap loaded, bool read_runs,
                  const std::function<bool(const protocol::JobId&)>& live) {
  for (auto& [job, series] : loaded) {
    if (!roster.rows.contains(job.to_string()) && !read_runs && !live(job)) continue;
    std::optional<uint64_t> cut;
    if (auto it = roster.pending_cuts.find(job); it != roster.pending_cuts.end()) cut = it->second;
    auto& memory = roster.metrics[job];
    for (auto& [name, points] : series) {
      if (cut && std::find(kLossAxis.begin(), kLossAxis.end(), name) != kLossAxis.end()) {
        std::erase_if(points, [&](const MetricPoint& p) { return p.step >= *cut; });
      }
      if (auto m = memory.find(name); m != memory.end()) {
        points.insert(points.end(), m->second.begin(), m->second.end());
        memory.erase(m);
      }
      if (points.size() > kSeriesCap) {
        points.erase(points.begin(), points.end() - static_cast<std::ptrdiff_t>(kSeriesCap));
      }
      memory.emplace(name, std::move(points));
    }
  }
}

uint64_t evict_over_cap(RunRoster& roster, size_t cap,
                        const std::function<bool(const protocol::JobId&)>& live) {
  uint64_t evicted = 0;
  while (roster.rows.size() > cap) {
    auto victim = roster.rows.end();
    for (auto it = roster.rows.begin(); it != roster.rows.end(); ++it) {
      auto id = protocol::JobId::parse(it->first);
      if (id && live(*id)) continue;
      if (victim == roster.rows.end() ||
          it->second.started_unix_s.value_or(0) < victim->second.started_unix_s.value_or(0)) {
        victim = it;
      }
    }
    if (victim == roster.rows.end()) break;
    if (auto id = protocol::JobId::parse(victim->first)) {
      roster.metrics.erase(*id);
      roster.pending_cuts.erase(*id);
    }
    roster.rows.erase(victim);
    ++roster.evictions;
    ++evicted;
  }
  return evicted;
}

}  // namespace quorvane::coordinator

#include "coordinator/state/job_views.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvane::coordinator {
namespace {

double nan_max(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

uint32_t sat_add32(uint32_t a, uint32_t b) {
  return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max()
                                                      : a + b;
}

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// tokens x rate / 1,000,000, truncated toward zero, saturating at the int64
// range instead of wrapping.
int64_t earned_micro_usd(uint64_t tokens, int64_t rate) {
  long long product = 0;
  if (tokens <= static_cast<uint64_t>(kI64Max) &&
      !__builtin_mul_overflow(static_cast<long long>(tokens), static_cast<long long>(rate),
                              &product)) {
    return product / 1'000'000;
  }
  long double exact = static_cast<long double>(tokens) * static_cast<long double>(rate) / 1e6L;
  if (exact >= static_cast<long double>(kI64Max)) return kI64Max;
  if (exact <= static_cast<long double>(kI64Min)) return kI64Min;
  return static_cast<int64_t>(exact);
}

}  // namespace

uint8_t node_health(protocol::ThermalState t, double memory_pressure) {
  switch (t) {
    case protocol::ThermalState::kHot:
    case protocol::ThermalState::kThrottling:
      return 2;
    case protocol::ThermalState::kWarm:
      return 1;
    case protocol::ThermalState::kNominal:
      return memory_pressure >= 0.9 ? 1 : 0;
  }
  return 0;
}

std::vector<JobAgg> collect_jobs(const std::unordered_map<protocol::NodeId, NodeTelemetry>& tel,
                                 std::chrono::steady_clock::time_point now) {
  std::unordered_map<protocol::JobId, JobAgg> rows;
  // The loss shown is the most recently updated node's (ties: smaller node
  // id), never whichever the table meets last.
  std::unordered_map<protocol::JobId,
                     std::pair<std::chrono::steady_clock::time_point, protocol::NodeId>>
      loss_from;
  for (const auto& [node, t] : tel) {
    if (!t.context || !t.job_id) continue;
    const JobContext& c = *t.context;
    auto [it, fresh] = rows.try_emplace(*t.job_id);
    JobAgg& row = it->second;
    if (fresh) {
      row.job_id = *t.job_id;
      row.model = c.model;
      row.state = c.state;
      row.total_steps = c.total_steps;
      row.num_stages = c.num_stages;
      row.num_replicas = c.num_replicas;
      row.infer = c.infer;
      row.internal = c.internal;
    }
    row.nodes.push_back(NodeRow{node.to_string(), t.steps_completed, c.stage, c.replica,
                                node_health(t.thermal, t.memory_pressure)});
    row.steps_completed = std::max(row.steps_completed, t.steps_completed);
    if (now <= t.updated || now - t.updated <= std::chrono::seconds(15)) {
      row.throughput += t.tokens_per_s;
    }
    if (!c.infer && t.local_loss > 0 && std::isfinite(t.local_loss)) {
      auto from = loss_from.find(*t.job_id);
      bool newer = from == loss_from.end() || t.updated > from->second.first ||
                   (t.updated == from->second.first && node < from->second.second);
      if (newer) {
        row.latest_loss = t.local_loss;
        loss_from.insert_or_assign(*t.job_id, std::make_pair(t.updated, node));
      }
    }
    row.rps += c.rps;
    row.tokens_served = sat_add(row.tokens_served, c.tokens_served);
    row.in_flight = sat_add32(row.in_flight, c.in_flight);
    row.latency_p50_ms = nan_max(row.latency_p50_ms, c.latency_p50_ms);
    row.latency_p95_ms = nan_max(row.latency_p95_ms, c.latency_p95_ms);
    row.latency_p99_ms = nan_max(row.latency_p99_ms, c.latency_p99_ms);
  }
  std::vector<JobAgg> out;
  out.reserve(rows.size());
  for (auto& [id, row] : rows) {
    // Node rows in a fixed order, so that no view depends on table order.
    std::sort(row.nodes.begin(), row.nodes.end(),
              [](const NodeRow& a, const NodeRow& b) { return a.node < b.node; });
    out.push_back(std::move(row));
  }
  std::sort(out.begin(), out.end(), [](const JobAgg& a, const JobAgg& b) {
    if (a.infer != b.infer) return !a.infer;
    if (a.model != b.model) return a.model < b.model;
    return a.job_id.to_string() < b.job_id.to_string();
  });
  return out;
}

JobSummary JobAgg::summary(const JobMap& jobs, int64_t rate) const {
  JobSummary s;
  s.job_id = job_id.to_string();
  s.kind = infer ? "infer" : "train";
  s.model = model;
  s.state = state;
  s.num_stages = num_stages;
  s.num_replicas = num_replicas;
  s.total_steps = total_steps;
  // A node's claim never puts the job past its own target.
  s.steps_completed = total_steps == 0 ? steps_completed : std::min(steps_completed, total_steps);
  s.node_count = nodes.size();
  s.progress =
      total_steps == 0 ? 0.0 : std::min(static_cast<double>(s.steps_completed) / total_steps, 1.0);
  s.throughput_tokens_per_s = throughput;
  s.rps = rps;
  // Tokens per second as measured by the nodes, for both kinds of job.
  s.tps = throughput;
  s.latency_p95_ms = latency_p95_ms;
  s.in_flight = in_flight;
  s.latest_loss = latest_loss;
  s.micro_usd_earned = earned_micro_usd(tokens_served, rate);
  s.visibility = internal ? "internal" : "public";
  auto job = jobs.find(job_id);
  bool protocol_owned =
      job != jobs.end() && job->second.owner_mode == protocol::OwnerMode::kProtocol;
  s.owner_mode = protocol_owned ? "protocol" : "submitter";
  s.funding_source = protocol_owned ? "protocol_sponsored" : "self_prepay";
  return s;
}

}  // namespace quorvane::coordinator

// Per-job rows aggregated from node telemetry, and the job summary shown by
// the jobs list and the economics views.
//
//   auto rows = collect_jobs(telemetry, jobs, now);
//   JobSummary s = rows[0].summary(jobs, /*micro_usd_per_mtok=*/250);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "coordinator/state/lanes.h"
#include "protocol/vocab.h"

namespace quorvane::coordinator {

// The job context a node's heartbeat carries.
struct JobContext {
  bool infer = false;
  std::string model;
  std::string state;
  uint32_t num_stages = 0, num_replicas = 0, stage = 0, replica = 0;
  uint64_t total_steps = 0;
  bool internal = false;
  double rps = 0, latency_p50_ms = 0, latency_p95_ms = 0, latency_p99_ms = 0;
  uint32_t in_flight = 0;
  uint64_t tokens_served = 0;
};

// One node's latest telemetry.
struct NodeTelemetry {
  uint64_t steps_completed = 0;
  double tokens_per_s = 0;
  float local_loss = 0;
  double memory_pressure = 0;
  protocol::ThermalState thermal = protocol::ThermalState::kNominal;
  std::chrono::steady_clock::time_point updated;
  std::optional<protocol::JobId> job_id;
  std::optional<JobContext> context;
};

struct JobSummary {
  std::string job_id, kind, model, state;
  uint32_t num_stages = 0, num_replicas = 0;
  uint64_t node_count = 0, steps_completed = 0, total_steps = 0;
  double progress = 0, throughput_tokens_per_s = 0, rps = 0, tps = 0, latency_p95_ms = 0;
  uint32_t in_flight = 0;
  std::optional<float> latest_loss;
  int64_t micro_usd_earned = 0;
  std::string visibility, owner_mode, funding_source;
};

struct NodeRow {
  std::string node;
  uint64_t steps_completed = 0;
  uint32_t stage = 0, replica = 0;
  uint8_t health = 0;  // 0 fine, 1 warm or memory-pressed, 2 hot or throttling
};

struct JobAgg {
  protocol::JobId job_id;
  std::string model, state;
  uint64_t total_steps = 0;
  uint32_t num_stages = 0, num_replicas = 0;
  bool infer = false, internal = false;
  std::vector<NodeRow> nodes;
  uint64_t steps_completed = 0;
  double throughput = 0;
  std::optional<float> latest_loss;
  double rps = 0, latency_p50_ms = 0, latency_p95_ms = 0, latency_p99_ms = 0;
  uint64_t tokens_served = 0;
  uint32_t in_flight = 0;

  // The summary at `rate` micro-USD per million tokens. The owner mode is
  // the running job's when it is in `jobs`; earnings saturate, never wrap.
  JobSummary summary(const JobMap& jobs, int64_t rate) const;
};

// Rows of every job seen in node telemetry: training before inference, then
// by model, then by job id text. A job's steps are capped at its target.
std::vector<JobAgg> collect_jobs(const std::unordered_map<protocol::NodeId, NodeTelemetry>& tel,
                                 std::chrono::steady_clock::time_point now);

uint8_t node_health(protocol::ThermalState t, double memory_pressure);

}  // namespace quorvane::coordinator

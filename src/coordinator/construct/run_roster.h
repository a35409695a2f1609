// The run history: one summary per job for the observability views, and
// each job's named metric series, kept in memory and mirrored in
// "observability/runs.json" (compact array of summaries) and
// "observability/job_metrics.json" (compact object of series). A file read
// again after it could not be read is merged under what memory holds.
//
//   auto rows = decode_roster(bytes);           // malformed: set aside by the reader
//   merge_roster(roster, std::move(*rows));     // memory wins
//   evict_over_cap(roster, 1000, is_live);
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "coordinator/persist/persisted_record.h"
#include "protocol/governance.h"
#include "protocol/ids.h"
#include "protocol/owner_mode.h"
#include "wire/record.h"

namespace quorvane::coordinator {

inline constexpr std::string_view kRunsKey = "observability/runs.json";
inline constexpr std::string_view kJobMetricsKey = "observability/job_metrics.json";
inline constexpr size_t kRosterCap = 1000;
inline constexpr size_t kSeriesCap = 4000;

enum class RunVisibility : uint8_t { kPublic, kInternal };
constexpr auto wire_enum(RunVisibility) {
  return wire::enumeration("RunVisibility", wire::alt("Public", "public"),
                           wire::alt("Internal", "internal"));
}

enum class JobFailure : uint8_t { kClientReported, kLaneRefused, kStageLost, kCheckpointMissing };
constexpr auto wire_enum(JobFailure) {
  return wire::enumeration("JobFailure", wire::alt("ClientReported", "client_reported"),
                           wire::alt("LaneRefused", "lane_refused"),
                           wire::alt("StageLost", "stage_lost"),
                           wire::alt("CheckpointMissing", "checkpoint_missing"));
}

struct PlacementSummary {
  std::string cost_model;
  bool link_aware_reordered = false;
  std::string reason;
  uint64_t payload_bytes = 0;
  uint32_t measured_edges = 0, total_edges = 0, missing_edges = 0;
  double telemetry_coverage = 0;
  bool telemetry_complete = false;
  uint32_t rtt_edges = 0, bandwidth_edges = 0, degraded_edges = 0;
  std::optional<double> baseline_adjacent_transfer_us;
  std::optional<double> selected_adjacent_transfer_us;
  std::optional<double> estimated_gain_us;

  using C = PlacementSummary;
  static constexpr std::string_view kName = "PlacementSummary";
  static constexpr auto kFields = wire::fields(
      wire::field("cost_model", &C::cost_model),
      wire::field("link_aware_reordered", &C::link_aware_reordered),
      wire::field("reason", &C::reason), wire::field("payload_bytes", &C::payload_bytes),
      wire::field("measured_edges", &C::measured_edges),
      wire::field("total_edges", &C::total_edges), wire::field("missing_edges", &C::missing_edges),
      wire::field("telemetry_coverage", &C::telemetry_coverage),
      wire::field("telemetry_complete", &C::telemetry_complete),
      wire::field("rtt_edges", &C::rtt_edges), wire::field("bandwidth_edges", &C::bandwidth_edges),
      wire::field("degraded_edges", &C::degraded_edges),
      wire::field("baseline_adjacent_transfer_us", &C::baseline_adjacent_transfer_us),
      wire::field("selected_adjacent_transfer_us", &C::selected_adjacent_transfer_us),
      wire::field("estimated_gain_us", &C::estimated_gain_us));
  bool operator==(const PlacementSummary&) const = default;
};

// One row of the run roster, as "observability/runs.json" stores it.
struct RosterSummary {
  std::string job_id, kind, model, state;
  uint32_t num_stages = 0, num_replicas = 0;
  uint64_t node_count = 0, steps_completed = 0, total_steps = 0;
  double progress = 0, throughput_tokens_per_s = 0;
  std::optional<float> latest_loss;
  std::optional<double> eta_secs;
  double rps = 0, tps = 0, latency_p95_ms = 0;
  uint32_t in_flight = 0;
  int64_t micro_usd_earned = 0;
  std::optional<PlacementSummary> placement;
  RunVisibility visibility = RunVisibility::kPublic;
  protocol::OwnerMode owner_mode = protocol::OwnerMode::kSubmitter;
  protocol::FundingSource funding_source = protocol::FundingSource::kSelfPrepay;
  std::optional<std::string> beneficiary;
  std::optional<uint64_t> started_unix_s;
  std::optional<std::string> owner_account;
  std::optional<JobFailure> failure;

  using C = RosterSummary;
  static constexpr std::string_view kName = "JobSummary";
  static constexpr auto kFields = wire::fields(
      wire::field("job_id", &C::job_id), wire::field("kind", &C::kind),
      wire::field("model", &C::model), wire::field("state", &C::state),
      wire::field("num_stages", &C::num_stages), wire::field("num_replicas", &C::num_replicas),
      wire::field("node_count", &C::node_count),
      wire::field("steps_completed", &C::steps_completed),
      wire::field("total_steps", &C::total_steps), wire::field("progress", &C::progress),
      wire::field("throughput_tokens_per_s", &C::throughput_tokens_per_s),
      wire::field("latest_loss", &C::latest_loss), wire::field("eta_secs", &C::eta_secs),
      wire::field("rps", &C::rps), wire::field("tps", &C::tps),
      wire::field("latency_p95_ms", &C::latency_p95_ms), wire::field("in_flight", &C::in_flight),
      wire::field("micro_usd_earned", &C::micro_usd_earned),
      wire::field("placement", &C::placement),
      wire::field("visibility", &C::visibility, wire::kDefault),
      wire::field("owner_mode", &C::owner_mode, wire::kDefault),
      wire::field("funding_source", &C::funding_source, wire::kDefault),
      wire::field("beneficiary", &C::beneficiary),
      wire::field("started_unix_s", &C::started_unix_s),
      wire::field("owner_account", &C::owner_account), wire::field("failure", &C::failure));
  bool operator==(const RosterSummary&) const = default;
};

struct MetricPoint {
  uint64_t step = 0;
  float value = 0;
  double t_s = 0;
  using C = MetricPoint;
  static constexpr std::string_view kName = "MetricPoint";
  static constexpr auto kFields = wire::fields(
      wire::field("step", &C::step), wire::field("value", &C::value), wire::field("t_s", &C::t_s));
  bool operator==(const MetricPoint&) const = default;
};

using Series = std::map<std::string, std::vector<MetricPoint>>;
using MetricsMap = std::unordered_map<protocol::JobId, Series>;

// The roster and the series as the interior holds them.
struct RunRoster {
  std::map<std::string, RosterSummary> rows;
  MetricsMap metrics;
  std::unordered_map<protocol::JobId, uint64_t> pending_cuts;
  uint64_t evictions = 0;
};

std::expected<std::vector<RosterSummary>, ParseFailure> decode_roster(std::span<const uint8_t> b);
// Compact; a value that is not finite is written as 0 (or null where the
// key may be null), so one bad figure never makes the file unreadable.
std::string encode_roster(const std::vector<RosterSummary>& rows);
std::expected<MetricsMap, ParseFailure> decode_metrics(std::span<const uint8_t> b);
// Compact; points whose value or time is not finite are left out.
std::string encode_metrics(const MetricsMap& metrics);

// Inserts each loaded row whose job id memory does not hold yet; of two
// loaded rows with one id the first counts.
void merge_roster(RunRoster& roster, std::vector<RosterSummary> loaded);
// Merges loaded series under memory's (file points first), applying pending
// loss-axis cuts and the per-series cap; a job neither in the roster, nor
// live, nor read together with the roster is dropped.
void merge_series(RunRoster& roster, MetricsMap loaded, bool read_runs,
                  const std::function<bool(const protocol::JobId&)>& live);
// Evicts rows of jobs that are not live, oldest start first (none = 0, ties
// in key order), until at most `cap` remain; an evicted job loses its series
// and pending cut. Returns the number evicted.
uint64_t evict_over_cap(RunRoster& roster, size_t cap,
                        const std::function<bool(const protocol::JobId&)>& live);

}  // namespace quorvane::coordinator

// Replica lane routing: predicts how long a request would take on each lane
// of a replica job and picks the fastest, avoiding lanes with a flagged slot
// when an unflagged lane exists. Pure; the router prepares the inputs.
//
//   auto pick = select_replica_lane(stats, num_stages, replicas, tokens, LatencyModel{});
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace quorvane::coordinator::placement {

// One (stage, lane) slot, stage-major as in a StageMap.
struct LaneSlotStat {
  std::optional<double> observed_tps;
  std::optional<double> fallback_tps;
  double thermal_factor = 1.0;
  double pressure = 0.0;
  uint32_t queued = 0;
  bool flagged = false;
};

struct LatencyModel {
  double min_tps = 1.0;
  double default_tps = 20.0;
  double queue_base = 1.0;
  double thermal_weight = 4.0;
  double pressure_weight = 0.25;
  double tokens_per_queued = 64.0;
};

enum class RouteReason : uint8_t {
  kObserved = 0,
  kFleetMedian = 1,
  kFallback = 2,
  kAssembling = 3
};

struct LanePrediction {
  double latency_s = 0.0;
  RouteReason reason = RouteReason::kObserved;
};

struct LaneChoice {
  double latency_s = 0.0;
  uint32_t lane = 0;
  RouteReason reason = RouteReason::kObserved;
};

// The median of the measured (present, > 0) throughputs; none without any.
std::optional<double> fleet_median_tps(std::span<const LaneSlotStat> slots);

// The predicted latency of one lane (its stages, stage 0 first).
LanePrediction predicted_lane_latency(std::span<const LaneSlotStat> lane, uint32_t tokens,
                                      std::optional<double> fleet_median, const LatencyModel& m);

// The chosen lane, or none for an empty job or a list of the wrong length.
std::optional<LaneChoice> select_replica_lane(std::span<const LaneSlotStat> slots,
                                              uint32_t num_stages, uint32_t replicas,
                                              uint32_t tokens, const LatencyModel& m);

}  // namespace quorvane::coordinator::placement

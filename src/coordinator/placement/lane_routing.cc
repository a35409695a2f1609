#include "coordinator/placement/lane_routing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace quorvane::coordinator::placement {

namespace {
bool counts(const std::optional<double>& v) { return v && *v > 0.0; }
}  // namespace

std::optional<double> fleet_median_tps(std::span<const LaneSlotStat> slots) {
  std::vector<double> rates;
  for (const auto& s : slots) {
    if (counts(s.observed_tps)) rates.push_back(*s.observed_tps);
  }
  if (rates.empty()) return std::nullopt;
  std::sort(rates.begin(), rates.end());
  const size_t n = rates.size();
  if (n % 2 == 1) return rates[n / 2];
  return (rates[n / 2 - 1] + rates[n / 2]) / 2.0;
}

LanePrediction predicted_lane_latency(std::span<const LaneSlotStat> lane, uint32_t tokens,
                                      std::optional<double> fleet_median, const LatencyModel& m) {
  if (lane.empty()) return {std::numeric_limits<double>::infinity(), RouteReason::kFallback};
  const bool have_median = counts(fleet_median);
  RouteReason reason = RouteReason::kObserved;
  double min_eff = std::numeric_limits<double>::infinity();
  double queue = 0.0, penalty = 0.0;
  for (const LaneSlotStat& s : lane) {
    double tps;
    if (counts(s.observed_tps)) {
      tps = *s.observed_tps;
    } else if (have_median) {
      tps = *fleet_median;
      reason = RouteReason::kFleetMedian;
    } else {
      tps = counts(s.fallback_tps) ? *s.fallback_tps : m.default_tps;
      reason = RouteReason::kFallback;
    }
    const double eff =
        std::max(tps * std::pow(m.queue_base, static_cast<double>(s.queued)), m.min_tps);
    min_eff = std::min(min_eff, eff);
    queue += m.tokens_per_queued * static_cast<double>(s.queued) / eff;
    penalty += m.thermal_weight * (1.0 - std::clamp(s.thermal_factor, 0.0, 1.0)) +
               m.pressure_weight * std::clamp(s.pressure, 0.0, 1.0);
  }
  return {static_cast<double>(tokens) / min_eff + queue + penalty, reason};
}

std::optional<LaneChoice> select_replica_lane(std::span<const LaneSlotStat> slots,
                                              uint32_t num_stages, uint32_t replicas,
                                              uint32_t tokens, const LatencyModel& m) {
  if (num_stages == 0 || replicas == 0) return std::nullopt;
  if (slots.size() != static_cast<size_t>(num_stages) * replicas) return std::nullopt;
  const std::optional<double> median = fleet_median_tps(slots);
  std::optional<LaneChoice> best;
  bool best_flagged = false;
  std::vector<LaneSlotStat> lane(num_stages);
  for (uint32_t r = 0; r < replicas; ++r) {
    bool flagged = false;
    for (uint32_t s = 0; s < num_stages; ++s) {
      lane[s] = slots[static_cast<size_t>(s) * replicas + r];
      flagged = flagged || lane[s].flagged;
    }
    const LanePrediction p = predicted_lane_latency(lane, tokens, median, m);
    const LaneChoice c{p.latency_s, r, p.reason};
    if (!best) {
      best = c;
      best_flagged = flagged;
    } else if (best_flagged && !flagged) {
      best = c;
      best_flagged = false;
    } else if (best_flagged == flagged && c.latency_s + 1e-9 < best->latency_s) {
      best = c;
    }
  }
  return best;
}

}  // namespace quorvane::coordinator::placement

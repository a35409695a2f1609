#include "coordinator/placement/lane_routing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quorvane::coordinator::placement {
namespace {

LaneSlotStat at(double tps) {
  LaneSlotStat s;
  s.observed_tps = tps;
  return s;
}

TEST(LaneRouting, FleetMedian) {
  EXPECT_EQ(fleet_median_tps(std::vector<LaneSlotStat>{at(10), at(30), at(20)}), 20.0);
  EXPECT_EQ(fleet_median_tps(std::vector<LaneSlotStat>{at(10), at(20), at(30), at(40)}), 25.0);
  EXPECT_EQ(fleet_median_tps(std::vector<LaneSlotStat>{at(0), LaneSlotStat{}, at(7)}), 7.0);
  EXPECT_FALSE(fleet_median_tps(std::vector<LaneSlotStat>{at(0), LaneSlotStat{}}));
}

TEST(LaneRouting, PredictedLatency) {
  const LatencyModel m;
  struct Case {
    LaneSlotStat stat;
    uint32_t tokens;
    std::optional<double> median;
    double want;
    RouteReason reason;
  };
  LaneSlotStat slow = at(0.5);
  LaneSlotStat queued = at(64);
  queued.queued = 3;
  LaneSlotStat hot = at(100);
  hot.thermal_factor = -2;
  hot.pressure = 7;
  LaneSlotStat fallback;
  fallback.fallback_tps = 50;
  const Case cases[] = {
      {at(100), 200, std::nullopt, 2.0, RouteReason::kObserved},
      {slow, 1, std::nullopt, 1.0, RouteReason::kObserved},
      {queued, 0, std::nullopt, 3.0, RouteReason::kObserved},
      {hot, 0, std::nullopt, 4.25, RouteReason::kObserved},
      {LaneSlotStat{}, 20, std::nullopt, 1.0, RouteReason::kFallback},
      {fallback, 100, std::nullopt, 2.0, RouteReason::kFallback},
      {fallback, 100, 25.0, 4.0, RouteReason::kFleetMedian},
  };
  for (const auto& c : cases) {
    auto p = predicted_lane_latency(std::vector<LaneSlotStat>{c.stat}, c.tokens, c.median, m);
    EXPECT_DOUBLE_EQ(p.latency_s, c.want);
    EXPECT_EQ(p.reason, c.reason);
  }
  auto empty = predicted_lane_latency({}, 10, std::nullopt, m);
  EXPECT_TRUE(std::isinf(empty.latency_s));
  EXPECT_EQ(empty.reason, RouteReason::kFallback);
}

TEST(LaneRouting, SelectPrefersUnflaggedThenFaster) {
  const LatencyModel m;
  // One stage, two lanes; latencies = tokens / tps.
  auto pick = [&](LaneSlotStat a, LaneSlotStat b) {
    return select_replica_lane(std::vector<LaneSlotStat>{a, b}, 1, 2, 100, m);
  };
  EXPECT_EQ(pick(at(100), at(100 / (1.0 + 5e-10)))->lane, 0u);  // a tie keeps lane 0
  EXPECT_EQ(pick(at(100), at(200))->lane, 1u);
  LaneSlotStat flagged_fast = at(200);
  flagged_fast.flagged = true;
  EXPECT_EQ(pick(at(100), flagged_fast)->lane, 0u);
  LaneSlotStat flagged_slow = at(100);
  flagged_slow.flagged = true;
  auto r = pick(flagged_slow, at(10));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->lane, 1u);
  EXPECT_DOUBLE_EQ(r->latency_s, 10.0);
  EXPECT_FALSE(select_replica_lane(std::vector<LaneSlotStat>(3), 2, 2, 10, m));
  EXPECT_FALSE(select_replica_lane({}, 0, 2, 10, m));
}

TEST(LaneRouting, LanesAreStageMajorColumns) {
  // Two stages × two lanes: lane 1's second stage is slow.
  std::vector<LaneSlotStat> s{at(100), at(100), at(100), at(10)};
  auto r = select_replica_lane(s, 2, 2, 100, LatencyModel{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->lane, 0u);
  EXPECT_DOUBLE_EQ(r->latency_s, 1.0);
}

}  // namespace
}  // namespace quorvane::coordinator::placement

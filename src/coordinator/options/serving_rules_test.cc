#include "coordinator/options/serving_rules.h"

#include <gtest/gtest.h>

namespace quorvane::coordinator {
namespace {

using namespace std::chrono_literals;

TEST(ServingTimeouts, Validation) {
  EXPECT_TRUE(validate(ServingTimeouts{}));
  ServingTimeouts t;
  t.stream_idle = 29s;
  auto below = validate(t);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().floor_ms, 29283u);
  EXPECT_EQ(below.error().display(),
            "serving stream idle of 29000 ms is below one 512-token prefill chunk plus one decode "
            "step at the configured rates, 29283 ms");
  t.stream_idle = 30s;
  EXPECT_TRUE(validate(t));
  t.stream_idle = 0s;
  t.decode_ms_per_token = 0;
  EXPECT_EQ(validate(t).error().display(),
            "serving timeouts: decode_ms_per_token must be greater than zero");
}

TEST(ServingTimeouts, Bounds) {
  const ServingTimeouts t;
  const Bounds zero = bounds(t, {});
  EXPECT_EQ(zero.first_token, Duration(30s));
  EXPECT_EQ(zero.stall, Duration(30s)) << "the derived idle, 29283 ms taken up to 30 s";

  BoundsInput in;
  in.prompt_tokens = 1000;
  in.behind_first = 2;
  in.behind_total = 3;
  in.max_output_tokens = 10;
  in.floor = 180s;
  const Bounds b = bounds(t, in);
  const Duration f = Duration(30s) + Duration(56000ms) + Duration(548ns) * 1000000;
  EXPECT_EQ(b.first_token, f + Duration(2 * 611ms));
  EXPECT_EQ(b.total, std::max(Duration(180s), f + Duration(13 * 611ms)));
  EXPECT_EQ(b.stall, std::max({Duration(180s), b.first_token + Duration(10 * 611ms)}));
  in.streams = true;
  EXPECT_EQ(bounds(t, in).stall, Duration(180s));

  // Everything saturates instead of wrapping.
  ServingTimeouts huge;
  huge.prefill_ms_per_token = UINT32_MAX;
  huge.decode_ms_per_token = UINT32_MAX;
  BoundsInput big;
  big.prompt_tokens = UINT32_MAX;
  big.queued_prompt_tokens = UINT64_MAX;
  big.behind_total = UINT64_MAX;
  const Bounds sat = bounds(huge, big);
  EXPECT_EQ(sat.first_token, Duration::max());
  EXPECT_EQ(sat.total, Duration::max());
}

TEST(QueuedDecode, Behind) {
  const QueuedDecode q[] = {{10, false}, {20, true}, {5, false}};
  EXPECT_EQ(QueuedDecode::behind(q, 2), (std::pair<uint64_t, uint64_t>{5, 15}));
  EXPECT_EQ(QueuedDecode::behind(std::span(q, 1), 2), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_EQ(QueuedDecode::behind(q, 0), (std::pair<uint64_t, uint64_t>{15, 35}));
}

TEST(ServingLaneRows, Rules) {
  const std::optional<uint32_t> none;
  const std::vector<std::optional<uint32_t>> one_unreported = {none};
  EXPECT_EQ(serving_lane_rows(false, 8, one_unreported), 1u);
  EXPECT_EQ(serving_lane_rows(true, 8, one_unreported), 8u);
  EXPECT_EQ(serving_lane_rows(true, 8, std::vector<std::optional<uint32_t>>{3u}), 3u);
  EXPECT_EQ(serving_lane_rows(true, 8, std::vector<std::optional<uint32_t>>{0u}), 1u);
  EXPECT_EQ(serving_lane_rows(true, 8, std::vector<std::optional<uint32_t>>{4u, none}), 1u);
  EXPECT_EQ(serving_lane_rows(true, 8, std::vector<std::optional<uint32_t>>{4u, 6u}), 4u);
  EXPECT_EQ(serving_lane_rows(true, 8, {}), 1u);
}

TEST(ChunkReadUnits, Budget) {
  EXPECT_EQ(chunk_read_units(1 << 20, 978, 0), (std::pair<bool, uint32_t>{true, 1}));
  EXPECT_EQ(chunk_read_units(1 << 20, 979, 0), (std::pair<bool, uint32_t>{true, 2}));
  EXPECT_FALSE(chunk_read_units(1 << 20, (1 << 20) + 1, 0).first);
  EXPECT_FALSE(chunk_read_units(UINT64_MAX, UINT64_MAX - 10, 0).first);
}

TEST(ReaperConfig, Validation) {
  EXPECT_TRUE(validate(ReaperConfig{}));
  EXPECT_EQ(validate(ReaperConfig{55s, 5s, true}).error(),
            "reaper must be enabled with dead_after + tick (60s) under 60 s, the least a driven "
            "load is held past a node's last beat (#3016)");
  EXPECT_EQ(validate(ReaperConfig{15s, 5s, true}).error(),
            "reaper.dead_after (15s) must be strictly greater than the display STALE_AFTER (15s) "
            "so a node is shown stale before it is evicted");
  EXPECT_TRUE(validate(ReaperConfig{45s, 0s, true}).error().starts_with("reaper.tick must be"));
  EXPECT_TRUE(validate(ReaperConfig{45s, 5s, false}).error().starts_with("reaper must be enabled"));
}

TEST(LaneWait, Verdicts) {
  const auto t0 = LaneWait::Clock::time_point{} + 1000s;
  LaneWait patient(t0, 20s, 10s, {0, 0}, true);
  EXPECT_EQ(patient.look(t0 + 1s, std::nullopt, true), LaneWait::Verdict::kRetryNow);
  EXPECT_EQ(patient.look(t0 + 2s, LaneWait::Mark{0, 1}, true), LaneWait::Verdict::kEarly);
  EXPECT_EQ(patient.look(t0 + 12s, std::nullopt, false), LaneWait::Verdict::kLate);
  EXPECT_EQ(patient.look(t0 + 22s, LaneWait::Mark{0, 1}, false), LaneWait::Verdict::kStalled)
      << "an equal mark is no progress";
  // Four parts of the stall, or one per 5 s when patient: 20 s -> 5 s parts.
  EXPECT_EQ(patient.next_look(t0 + 3s), t0 + 7s);
  LaneWait hasty(t0, 8s, 1s, {0, 0}, false);
  EXPECT_EQ(hasty.look(t0 + 9s, std::nullopt, true), LaneWait::Verdict::kStalled);
  EXPECT_EQ(hasty.next_look(t0 + 3s), t0 + 4s);
  hasty.wake();
  EXPECT_EQ(hasty.next_look(t0 + 3s), t0 + 3s);
}

}  // namespace
}  // namespace quorvane::coordinator

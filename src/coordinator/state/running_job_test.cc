#include "coordinator/state/running_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace quorvane::coordinator {
namespace {

using protocol::NodeId;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

RunningJob job_of(uint32_t stages, uint32_t replicas, size_t holders) {
  RunningJob j;
  j.id = protocol::JobId::make();
  j.num_stages = stages;
  j.num_replicas = replicas;
  for (size_t i = 0; i < holders; ++i) j.nodes.push_back(NodeId{});
  return j;
}

TEST(RunningJob, ZeroReplicasIsOneLane) {
  RunningJob j = job_of(3, 0, 3);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(j.slot_of(j.nodes[i]), (Slot{i, 0}));
  RunningJob two = job_of(2, 2, 4);
  EXPECT_EQ(two.slot_of(two.nodes[3]), (Slot{1, 1}));
  EXPECT_EQ(two.slot_of(NodeId{}), std::nullopt);
}

TEST(RunningJob, LaneTenuresAreStageMajorWithEpochFallback) {
  RunningJob j = job_of(2, 2, 4);
  j.epoch = 4;
  j.tenures[{0, 1}] = 6;
  j.lane_resume_keys[{1, 0}] = "k";
  auto t = j.lane_tenures();
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0], (LaneTenure{std::nullopt, 4, 0, 0}));
  EXPECT_EQ(t[1], (LaneTenure{std::nullopt, 6, 0, 1}));
  EXPECT_EQ(t[2], (LaneTenure{"k", 4, 1, 0}));
  EXPECT_EQ(t[3], (LaneTenure{std::nullopt, 4, 1, 1}));
  EXPECT_TRUE(job_of(0, 2, 0).lane_tenures().empty());
}

TEST(RunningJob, AcknowledgementOfAnOlderTenureDoesNotCount) {
  RunningJob j = job_of(1, 1, 1);
  j.epoch = 5;
  j.acked_tenures[{0, 0}] = 5;
  EXPECT_TRUE(j.acked_its_tenure(j.nodes[0]));
  j.tenures[{0, 0}] = 7;
  EXPECT_FALSE(j.acked_its_tenure(j.nodes[0]));
  EXPECT_FALSE(j.acked_its_tenure(NodeId{}));
}

TEST(RunningJob, DrivenBeatsAndCommitsCountWithinTheTenure) {
  RunningJob j = job_of(1, 1, 1);
  j.driven = true;
  j.tenures[{0, 0}] = 3;
  const NodeId n = j.nodes[0];
  j.note_driven_beat(n, 2, 50);  // an older tenure
  EXPECT_FALSE(j.driven_steps.contains(n));
  j.note_driven_beat(n, 3, 12);
  j.note_driven_beat(n, 3, 10);
  EXPECT_EQ(j.driven_steps[n], 12u);
  j.note_driven_commits(n, 3, 3);
  EXPECT_EQ(j.driven_steps[n], 15u);
  j.note_driven_commits(n, 3, 0);
  EXPECT_EQ(j.driven_steps[n], 15u);
  RunningJob autonomous = job_of(1, 1, 1);
  autonomous.note_driven_beat(autonomous.nodes[0], 0, 9);
  EXPECT_TRUE(autonomous.driven_steps.empty());
}

TEST(RunningJob, DrivenJobStepIsTheFurthestHolder) {
  RunningJob j = job_of(2, 1, 2);
  j.driven = true;
  j.slot_base_steps = {{{0, 0}, 100}, {{1, 0}, 90}};
  j.driven_steps = {{j.nodes[0], 5}, {j.nodes[1], 20}};
  EXPECT_EQ(j.driven_job_step(), 110u);
  EXPECT_EQ(job_of(0, 0, 0).driven_job_step(), 0u);
}

TEST(RunningJob, HeartbeatCheckpointsFollowTheStride) {
  struct Beat {
    uint64_t steps;
    std::optional<uint64_t> want;
  };
  RunningJob j = job_of(1, 1, 1);
  j.checkpoint.flush_every_steps = 50;
  const NodeId n = j.nodes[0];
  for (Beat b : {Beat{49, std::nullopt}, Beat{50, 50}, Beat{99, 50}, Beat{120, 100}}) {
    j.record_heartbeat_checkpoint(n, 1, b.steps);
    auto it = j.checkpoints.find(n);
    if (!b.want) {
      EXPECT_EQ(it, j.checkpoints.end()) << b.steps;
    } else {
      ASSERT_NE(it, j.checkpoints.end());
      EXPECT_EQ(it->second.step, *b.want) << b.steps;
    }
  }
  for (std::optional<uint64_t> stride : {std::optional<uint64_t>{}, std::optional<uint64_t>{0}}) {
    RunningJob k = job_of(1, 1, 1);
    k.checkpoint.flush_every_steps = stride;
    k.record_heartbeat_checkpoint(k.nodes[0], 1, 500);
    EXPECT_TRUE(k.checkpoints.empty());
  }
}

TEST(RunningJob, AutonomousCheckpointMustPassTheHoldersStart) {
  RunningJob j = job_of(1, 2, 2);
  j.checkpoint.flush_every_steps = 50;
  j.slot_base_steps[{0, 1}] = 100;
  const NodeId n = j.nodes[1];
  j.record_heartbeat_checkpoint(n, 2, 120);  // implies 100
  EXPECT_FALSE(j.checkpoints.contains(n));
  j.record_heartbeat_checkpoint(n, 2, 150);
  EXPECT_EQ(j.checkpoints[n], (CheckpointRef{2, 150, 1}));
}

TEST(RunningJob, UnbeatenGhost) {
  RunningJob j = job_of(1, 1, 1);
  const NodeId ghost{}, other{};
  EXPECT_FALSE(j.unbeaten_ghost(other, 0, 0));  // not a ghost, never beat
  j.ghosts.insert(ghost);
  EXPECT_TRUE(j.unbeaten_ghost(ghost, 0, 0));
  j.last_beat_epochs[ghost] = 1;
  EXPECT_FALSE(j.unbeaten_ghost(ghost, 0, 0));  // no tenure entry: any beat counts
  j.tenures[{0, 0}] = 2;
  EXPECT_TRUE(j.unbeaten_ghost(ghost, 0, 0));
  j.last_beat_epochs[ghost] = 2;
  EXPECT_FALSE(j.unbeaten_ghost(ghost, 0, 0));
}

TEST(BudgetStop, FiresOnceOnSteps) {
  BudgetStop b;
  b.max_steps = 1000;
  auto t0 = Clock::now();
  EXPECT_EQ(b.reached(999, true, t0), std::nullopt);
  EXPECT_EQ(b.reached(1000, true, t0), "budget reached on steps (step=1000, tokens=0, wall=0.0s)");
  EXPECT_EQ(b.reached(2000, true, t0 + 1s), std::nullopt);
}

TEST(BudgetStop, LimitsInOrderAndNonFiniteNeverFires) {
  auto t0 = Clock::now();
  BudgetStop tokens;
  tokens.max_tokens = 100;
  tokens.tokens_per_step = 10;
  EXPECT_EQ(tokens.reached(10, true, t0),
            "budget reached on tokens (step=10, tokens=100, wall=0.0s)");
  BudgetStop flops;
  flops.max_flops = 6000.0;
  flops.tokens_per_step = 10;
  flops.params = 10;
  EXPECT_EQ(flops.reached(9, true, t0), std::nullopt);
  EXPECT_EQ(flops.reached(10, true, t0),
            "budget reached on flops (step=10, tokens=100, wall=0.0s)");
  BudgetStop nan;
  nan.max_flops = std::nan("");
  nan.max_wall_secs = std::numeric_limits<double>::infinity();
  EXPECT_EQ(nan.reached(1'000'000, true, t0 + 1000s), std::nullopt);
  BudgetStop sat;  // the token product saturates
  sat.max_tokens = std::numeric_limits<uint64_t>::max();
  sat.tokens_per_step = 1ull << 40;
  EXPECT_TRUE(sat.reached(1ull << 40, true, t0).has_value());
}

TEST(BudgetStop, WallClockStartsAtTheFirstCallAllowedToStartIt) {
  BudgetStop b;
  b.max_wall_secs = 10.0;
  auto t0 = Clock::now();
  EXPECT_EQ(b.reached(1, false, t0), std::nullopt);
  EXPECT_FALSE(b.started.has_value());
  EXPECT_EQ(b.reached(1, true, t0 + 100s), std::nullopt);  // clock starts here
  EXPECT_EQ(b.reached(1, false, t0 + 109s), std::nullopt);
  EXPECT_EQ(b.reached(1, false, t0 + 110s + 250ms),
            "budget reached on wall_secs (step=1, tokens=0, wall=10.2s)");
}

TEST(EverySlot, CoversStagesTimesLanes) {
  EXPECT_TRUE(every_slot(0, 4, 1).empty());
  auto m = every_slot(2, 0, 9);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at({0, 0}), 9u);
  EXPECT_EQ(m.at({1, 0}), 9u);
  EXPECT_EQ(every_slot(3, 4, 0).size(), 12u);
}

// A node's claimed progress is never taken past the job's step target: the
// recorded steps, the implied checkpoint and the driven step stop there.
TEST(RunningJob, ClaimedStepsStopAtTheJobsTarget) {
  RunningJob j = job_of(1, 1, 1);
  j.total_steps = 1000;
  j.checkpoint.flush_every_steps = 100;
  const NodeId n = j.nodes[0];
  j.note_heartbeat(n, 0, 1'000'000'000, true, Clock::now());
  EXPECT_EQ(j.node_steps[n], 1000u);
  EXPECT_EQ(j.furthest_step(), 1000u);
  EXPECT_EQ(j.checkpoints[n].step, 1000u);
  RunningJob d = job_of(1, 1, 1);
  d.driven = true;
  d.total_steps = 500;
  d.slot_base_steps[{0, 0}] = 400;
  d.note_driven_beat(d.nodes[0], 0, 90);
  d.note_driven_commits(d.nodes[0], 0, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(d.driven_job_step(), 500u);
  RunningJob open = job_of(1, 1, 1);  // no target: taken as reported
  open.note_heartbeat(open.nodes[0], 0, 12345, true, Clock::now());
  EXPECT_EQ(open.furthest_step(), 12345u);
}

TEST(RunningJob, HeartbeatOrderFeedsTheBudget) {
  RunningJob j = job_of(2, 1, 2);
  j.budget = BudgetStop{};
  j.budget->max_steps = 100;
  auto now = Clock::now();
  EXPECT_EQ(j.note_heartbeat(j.nodes[0], 1, 60, true, now), std::nullopt);
  EXPECT_EQ(j.last_beat_epochs[j.nodes[0]], 1u);
  auto stop = j.note_heartbeat(j.nodes[1], 1, 100, true, now);
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(*stop, "budget reached on steps (step=100, tokens=0, wall=0.0s)");
  j.note_heartbeat(j.nodes[0], 1, 40, true, now);  // steps never go back
  EXPECT_EQ(j.node_steps[j.nodes[0]], 60u);
}

// The same job built with its maps filled in different orders and with
// different bucket counts answers every query the same.
TEST(RunningJob, ResultsDoNotDependOnHashMapOrder) {
  RunningJob base = job_of(4, 3, 12);
  base.driven = true;
  base.epoch = 2;
  base.checkpoint.flush_every_steps = 7;
  std::vector<size_t> order(12);
  for (size_t i = 0; i < 12; ++i) order[i] = i;
  std::mt19937 rng(7);
  std::vector<uint64_t> first;
  for (int trial = 0; trial < 16; ++trial) {
    RunningJob j = base;
    j.node_steps.reserve(1 + trial * 13);
    j.slot_base_steps.reserve(1 + trial * 7);
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i : order) {
      Slot s = j.slot_at(i);
      j.slot_base_steps[s] = 10 * i;
      j.tenures[s] = 2 + i % 2;
      j.acked_tenures[s] = 2;
      j.note_heartbeat(j.nodes[i], 3, 5 * i + 3, true, Clock::now());
      j.note_driven_commits(j.nodes[i], 3, i);
    }
    std::vector<uint64_t> got = {j.driven_job_step(), j.furthest_step()};
    for (uint32_t l = 0; l < 3; ++l) got.push_back(j.replica_step(l));
    for (const auto& t : j.lane_tenures()) got.push_back(t.epoch);
    for (const auto& n : j.nodes) {
      got.push_back(j.acked_its_tenure(n));
      got.push_back(j.checkpoints.contains(n) ? j.checkpoints[n].step : 0);
    }
    if (trial == 0) {
      first = got;
    } else {
      EXPECT_EQ(got, first) << "trial " << trial;
    }
  }
}

}  // namespace
}  // namespace quorvane::coordinator

namespace quorvane::coordinator {
namespace {

TEST(RunningJob, FailedRequestsSettleOnTheLanesLastStageHolder) {
  RunningJob j = job_of(2, 2, 4);
  const NodeId known{};
  EXPECT_EQ(j.settlement_node(1, known), known);
  EXPECT_EQ(j.settlement_node(1, std::nullopt), j.nodes[3]);  // stage 1, lane 1
  EXPECT_EQ(j.settlement_node(0, std::nullopt), j.nodes[2]);
  EXPECT_EQ(j.settlement_node(2, std::nullopt), std::nullopt);  // no such lane
  RunningJob short_list = job_of(2, 2, 3);
  EXPECT_EQ(short_list.settlement_node(1, std::nullopt), std::nullopt);
  EXPECT_EQ(job_of(2, 0, 2).settlement_node(0, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace quorvane::coordinator

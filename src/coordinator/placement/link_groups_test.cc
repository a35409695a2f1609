#include "coordinator/placement/link_groups.h"

#include <gtest/gtest.h>

#include "coordinator/registry/test_support.h"

namespace quorvane::coordinator::placement {
namespace {

using coordinator::testing::node_id;

LinkRecord rtt(uint32_t us) {
  LinkRecord r;
  r.rtt_us = us;
  return r;
}

TEST(LinkMeasurement, BandwidthAndRoundTrip) {
  LinkTelemetry links;
  LinkRecord rec;
  rec.sent_bytes_per_s = 100;
  rec.received_bytes_per_s = 50;
  rec.rtt_us = 2000;
  rec.degraded_received = true;
  links[{node_id(1), node_id(2)}] = rec;
  auto m = pipeline_stage_group_link_measurement({0, 1}, {node_id(1), node_id(2)}, 1, links, 100);
  EXPECT_TRUE(m.complete);
  EXPECT_DOUBLE_EQ(m.cost_us, 2'001'000.0);
  EXPECT_EQ(m.measured_edges, 1u);
  EXPECT_EQ(m.bandwidth_edges, 1u);
  EXPECT_EQ(m.rtt_edges, 1u);
  EXPECT_EQ(m.degraded_edges, 1u);
  // The reverse direction has no record.
  auto back =
      pipeline_stage_group_link_measurement({1, 0}, {node_id(1), node_id(2)}, 1, links, 100);
  EXPECT_FALSE(back.complete);
  EXPECT_EQ(back.total_edges, 1u);
}

class LinkGroups : public ::testing::Test {
 protected:
  // Three stages, one replica: group g is node g + 1. Order 0,1,2 costs
  // 20000 µs; only 0,2,1 (links 1→3→2) is cheaper, and it moves stage 1.
  void SetUp() override {
    for (uint8_t a = 1; a <= 3; ++a) {
      for (uint8_t b = 1; b <= 3; ++b) {
        if (a != b) links_[{node_id(a), node_id(b)}] = rtt(10'000);
      }
    }
    links_[{node_id(1), node_id(3)}] = rtt(100);
    links_[{node_id(3), node_id(2)}] = rtt(100);
    links_[{node_id(2), node_id(1)}] = rtt(20'000);
  }
  std::vector<protocol::NodeId> chosen_{node_id(1), node_id(2), node_id(3)};
  std::vector<StageBytes> needs_{{1, 1}, {1, 1}, {1, 1}};
  std::vector<StageBytes> rooms_{{10, 10}, {10, 10}, {10, 10}};
  LinkTelemetry links_;
};

TEST_F(LinkGroups, SwapsToTheCheaperOrder) {
  std::vector<uint32_t> order{0, 1, 2};
  auto s = optimize_stage_groups_for_links(order, chosen_, 1, needs_, rooms_, {}, links_, 64);
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 2, 1}));
  EXPECT_EQ(s.reason, "applied");
  EXPECT_TRUE(s.link_aware_reordered);
  EXPECT_DOUBLE_EQ(s.baseline_adjacent_transfer_us, 10'000.0);
  EXPECT_DOUBLE_EQ(s.selected_adjacent_transfer_us, 100.0);
  EXPECT_DOUBLE_EQ(s.estimated_gain_us, 9'900.0);
  EXPECT_TRUE(s.telemetry_complete);
  EXPECT_DOUBLE_EQ(s.telemetry_coverage, 1.0);
  EXPECT_EQ(s.cost_model, "inference_residual_activation_v2");
}

TEST_F(LinkGroups, PinnedStageStays) {
  std::vector<uint32_t> order{0, 1, 2};
  // Pinning stage 1 leaves only the swap of stages 0 and 2 (3→2→1: 100 + 20000).
  auto s = optimize_stage_groups_for_links(order, chosen_, 1, needs_, rooms_, {false, true, false},
                                           links_, 64);
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(s.reason, "no_gain");
}

TEST_F(LinkGroups, SwapWithoutRoomIsBlocked) {
  std::vector<uint32_t> order{0, 1, 2};
  needs_[1] = {5, 50};  // only group 1 has room for stage 1
  rooms_[1] = {10, 50};
  auto s = optimize_stage_groups_for_links(order, chosen_, 1, needs_, rooms_, {}, links_, 64);
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(s.reason, "memory_budget");
  EXPECT_FALSE(s.link_aware_reordered);
}

TEST_F(LinkGroups, EarlyReasons) {
  std::vector<uint32_t> one{0};
  EXPECT_EQ(optimize_stage_groups_for_links(one, chosen_, 1, needs_, rooms_, {}, links_, 64).reason,
            "single_stage");
  std::vector<uint32_t> order{0, 1, 2};
  EXPECT_EQ(
      optimize_stage_groups_for_links(order, chosen_, 1, needs_, rooms_, {}, links_, 0).reason,
      "invalid_topology");
  auto bad = needs_;
  bad[0] = {100, 100};
  auto mem = optimize_stage_groups_for_links(order, chosen_, 1, bad, rooms_, {}, links_, 64);
  EXPECT_EQ(mem.reason, "memory_budget");
  EXPECT_EQ(mem.total_edges, 2u);
  EXPECT_EQ(mem.missing_edges, 2u);
  links_.erase({node_id(2), node_id(3)});
  auto missing = optimize_stage_groups_for_links(order, chosen_, 1, needs_, rooms_, {}, links_, 64);
  EXPECT_EQ(missing.reason, "missing_link_telemetry");
  EXPECT_EQ(missing.measured_edges, 1u);
  EXPECT_DOUBLE_EQ(missing.telemetry_coverage, 0.5);
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2}));
}

TEST(LinkGroupsGain, OneMicrosecondIsNoGain) {
  // Two stages: order 0,1 costs 2 µs (rtt 4), order 1,0 costs 1 µs (rtt 2).
  LinkTelemetry links;
  links[{node_id(1), node_id(2)}] = rtt(4);
  links[{node_id(2), node_id(1)}] = rtt(2);
  std::vector<uint32_t> order{0, 1};
  auto s = optimize_stage_groups_for_links(order, {node_id(1), node_id(2)}, 1, {{0, 0}, {0, 0}},
                                           {{0, 0}, {0, 0}}, {}, links, 8);
  EXPECT_EQ(s.reason, "no_gain");
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 1}));
}

}  // namespace
}  // namespace quorvane::coordinator::placement

#include "coordinator/registry/stage_map.h"

#include <gtest/gtest.h>

#include "coordinator/registry/rollout_status.h"
#include "coordinator/registry/test_support.h"

namespace quorvane::coordinator {
namespace {

using protocol::NodeId;
using testing::node_id;

TEST(StageMap, PutSlotOutsideTheMapChangesNothing) {
  auto m = StageMap::new_2d(protocol::JobId::from_bytes({}), 2, 2,
                            {node_id(1), node_id(2), node_id(3), node_id(4)});
  m.put_slot(2, 0, node_id(9));
  m.put_slot(0, 2, node_id(9));
  EXPECT_FALSE(m.names(node_id(9)));
}

TEST(StageMap, NewHolderTakesTheOldOneOutOfDeparted) {
  auto m = StageMap::new_2d(protocol::JobId::from_bytes({}), 2, 1, {node_id(1), node_id(1)});
  m.mark_departed(node_id(1));
  m.put_slot(0, 0, node_id(2));
  EXPECT_FALSE(m.is_departed(node_id(1)));  // though it still holds stage 1
  EXPECT_EQ(m.holder(1, 0), node_id(1));
  EXPECT_EQ(m.holder(0, 0), node_id(2));
}

TEST(StageMap, AddReplicaLaneAppendsOneHolderPerStage) {
  const NodeId a0 = node_id(1), a1 = node_id(2), b0 = node_id(3), b1 = node_id(4), c0 = node_id(5),
               c1 = node_id(6), x = node_id(7), y = node_id(8), z = node_id(9);
  auto m = StageMap::new_2d(protocol::JobId::from_bytes({}), 3, 2, {a0, a1, b0, b1, c0, c1});
  EXPECT_EQ(m.add_replica_lane({x, y, z}), 2u);
  EXPECT_EQ(m.slots(), (std::vector<NodeId>{a0, a1, x, b0, b1, y, c0, c1, z}));
  EXPECT_EQ(m.replicas(), 3u);
  EXPECT_EQ(m.sender_cell(y), (StageCell{1, 2}));
}

TEST(StageMap, ANodeHoldingTwoCellsSendsFromTheFirst) {
  auto m = StageMap::new_2d(protocol::JobId::from_bytes({}), 2, 2,
                            {node_id(1), node_id(2), node_id(2), node_id(3)});
  EXPECT_EQ(m.sender_cell(node_id(2)), (StageCell{0, 1}));
  auto none = StageMap::new_2d(protocol::JobId::from_bytes({}), 2, 0, {});
  EXPECT_EQ(none.sender_cell(node_id(2)), std::nullopt);
  EXPECT_EQ(none.holder(0, 0), std::nullopt);
  EXPECT_EQ(none.add_replica_lane({}), 0u);
}

TEST(RolloutStatus, PhasesAndBasisPoints) {
  struct Case {
    const char* name;
    std::set<std::string> blessed;
    std::map<std::string, uint64_t> live;
    RolloutStatus want;
  };
  using P = RolloutPhase;
  const std::vector<Case> cases = {
      {"no live nodes", {"a"}, {}, {1, 0, 0, 0, 0, P::kEmpty}},
      {"nothing blessed", {}, {{"a", 3}}, {0, 1, 0, 3, 0, P::kInProgress}},
      {"one blessed binary everywhere", {"a"}, {{"a", 4}}, {1, 1, 4, 0, 10000, P::kConverged}},
      {"two blessed side by side",
       {"a", "b"},
       {{"a", 1}, {"b", 2}},
       {2, 2, 3, 0, 10000, P::kInProgress}},
      {"two of three", {"a"}, {{"a", 2}, {"B", 1}}, {1, 2, 2, 1, 6666, P::kInProgress}},
      {"case-sensitive", {"A"}, {{"a", 1}}, {1, 1, 0, 1, 0, P::kInProgress}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RolloutStatus::compute(c.blessed, c.live), c.want) << c.name;
  EXPECT_EQ(RolloutStatus::compute({"a"}, {{"a", 2}, {"b", 1}}).to_json(),
            "{\"phase\":\"in_progress\",\"blessed_count\":1,\"distinct_live_binaries\":2,"
            "\"conforming_nodes\":2,\"nonconforming_nodes\":1,\"conforming_bps\":6666}");
}

}  // namespace
}  // namespace quorvane::coordinator

#include "coordinator/registry/stage_fit.h"

#include <gtest/gtest.h>

#include "coordinator/registry/test_support.h"

namespace quorvane::coordinator {
namespace {

using namespace testing;
constexpr uint64_t kMiB = 1ull << 20, kGiB = 1ull << 30;

TEST(StageFit, QloraNeedAddsTheFixedExtraEvenToZero) {
  EXPECT_EQ(qlora_need(models::QloraBytes{}), (NodeStageNeed{567550208, 0, 0, 0}));
  models::QloraBytes b{10, 20, 30, 4, 7, 5, 6};
  EXPECT_EQ(qlora_estimate_bytes(b), 67u);
  EXPECT_EQ(qlora_need(b).device_bytes, 67u);
}

TEST(StageFit, HeadroomCapByBudget) {
  EXPECT_EQ(headroom_cap(4 * kGiB - 1), 512 * kMiB);
  EXPECT_EQ(headroom_cap(4 * kGiB), 512 * kMiB);
  EXPECT_EQ(headroom_cap(6 * kGiB), 768 * kMiB);
  EXPECT_EQ(headroom_cap(16 * kGiB - 1), 1792 * kMiB);
  EXPECT_EQ(headroom_cap(16 * kGiB), 2 * kGiB);
}

TEST(StageFit, LaneHeadroomNeverWraps) {
  protocol::ServingBudgets budgets{1 * kGiB, 8 * kGiB};
  EXPECT_EQ(lane_need(100, 2 * kGiB, 7, budgets), (NodeStageNeed{100, 7, 2 * kGiB, 0}));
  EXPECT_EQ(lane_need(100, 512 * kMiB, 0, budgets).headroom_bytes, 512 * kMiB);
  EXPECT_EQ(lane_need(100, 0, 0, budgets).headroom_bytes, 0u);
  EXPECT_EQ(lane_need(100, 5, 0, std::nullopt).headroom_bytes, 0u);
}

TEST(StageFit, FitCheckAtTheEdgeAndDeviceRefusal) {
  boost::asio::io_context ioc;
  Conn c = connection(ioc);
  auto n = node(node_id(1), c.tx);
  n.offer.free_unified_mem_bytes = 1000;
  Room room;
  EXPECT_FALSE(fit_check(0, 2, node_id(1), n, NodeStageNeed{900, 50, 5000, 50}, room));
  auto e = fit_check(1, 2, node_id(1), n, NodeStageNeed{901, 50, 0, 50}, room);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(),
            "stage 1 needs ~1001 B but its node group has only 1000 B free (model too large for "
            "this fleet at P=2)");
  // Without budgets a node is never refused for device memory.
  room.serving_budgets_bound = true;
  EXPECT_FALSE(fit_check(0, 2, node_id(1), n, NodeStageNeed{10, 0, 1u << 30, 0}, room));
  n.offer.serving_budgets = protocol::ServingBudgets{300, 800};
  e = fit_check(0, 3, node_id(1), n, NodeStageNeed{10, 0, 301, 0}, room);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(),
            "stage 0 needs ~301 B of device memory but its node group has only 300 B free (model "
            "too large for this fleet's device memory at P=3)");
}

TEST(StageFit, StageCountSearch) {
  auto even_cut = [](uint32_t p) {
    StageCut c;
    const uint32_t blocks = 4;
    for (uint32_t s = 0; s < p; ++s) {
      c.ranges.emplace_back(s * blocks / p, (s + 1) * blocks / p);
      c.needs.emplace_back(10 * (s + 1), 20 * (s + 1));
    }
    return c;
  };
  EXPECT_FALSE(stage_count_need(5, 4, 1, JobKind::kInfer, even_cut, {}));
  EXPECT_FALSE(stage_count_need(2, 4, 1, JobKind::kInfer, nullptr, {}));
  auto two = stage_count_need(2, 4, 3, JobKind::kInfer, even_cut, {});
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (StageCountNeed{{10, 20}, {20, 40}, 2, 6}));
  // Adapters only in blocks 0 and 1: a 4-stage cut leaves stages that train nothing.
  const std::vector<uint64_t> lora = {5, 5, 0, 0};
  EXPECT_FALSE(stage_count_need(4, 4, 1, JobKind::kTrain, even_cut, lora));
  EXPECT_TRUE(stage_count_need(1, 4, 1, JobKind::kTrain, even_cut, lora));
  EXPECT_TRUE(stage_count_need(4, 4, 1, JobKind::kInfer, even_cut, lora));
  EXPECT_TRUE(stage_count_need(4, 4, 1, JobKind::kTrain, even_cut, {0, 0, 0, 0}));
  auto huge = stage_count_need(4, 4, UINT32_MAX, JobKind::kInfer, even_cut, {});
  EXPECT_EQ(huge->nodes, UINT32_MAX);
}

}  // namespace
}  // namespace quorvane::coordinator

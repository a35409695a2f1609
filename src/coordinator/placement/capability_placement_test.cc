#include "coordinator/placement/capability_placement.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "coordinator/registry/test_support.h"

namespace quorvane::coordinator::placement {
namespace {

using coordinator::testing::node_id;
constexpr uint64_t kGiB = 1ull << 30;

class CapabilityPlacement : public ::testing::Test {
 protected:
  void add(uint8_t b, uint64_t mem, protocol::Backend backend = protocol::Backend::kMlx) {
    auto n = coordinator::testing::node(node_id(b), conn_.tx);
    n.offer.free_unified_mem_bytes = mem;
    n.offer.backend = backend;
    n.offer.form_factor = protocol::FormFactor::kDesktop;
    reg_.admit(std::move(n));
  }
  JobSpec job() {
    JobSpec j;
    j.kind = JobKind::kTrain;
    j.model.num_blocks = 12;
    j.model.hidden_dim = 64;
    return j;
  }
  // 4 GiB per block.
  PlacementOptions opts() {
    PlacementOptions o;
    o.stage_bytes = [](std::span<const protocol::Backend>, StageRange r) {
      return 4 * kGiB * (r.end - r.start);
    };
    return o;
  }

  boost::asio::io_context ioc_;
  coordinator::testing::Conn conn_ = coordinator::testing::connection(ioc_);
  Registry reg_;
  PlacementContext ctx_;
};

TEST_F(CapabilityPlacement, SmallestFittingStageCount) {
  // 48 GiB of model; three 20 GiB nodes: P = 1 and 2 lack memory, P = 3 fits (16 GiB each).
  for (uint8_t b = 1; b <= 3; ++b) add(b, 20 * kGiB);
  auto placed = greedy_assign_pipeline_by_capability(reg_, job(), opts(), {1, 3, false}, ctx_);
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(placed->assigns.size(), 3u);
  EXPECT_EQ(placed->assigns[0].second.stage.num_stages, 3u);
}

TEST_F(CapabilityPlacement, ConfigurationRefusalsPassThrough) {
  add(1, 64 * kGiB);
  auto j = job();
  j.model.required_kernels = {"flash"};
  auto r = greedy_assign_pipeline_by_capability(reg_, j, opts(), {2, 2, false}, ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<MissingKernel>(r.error()));
}

TEST_F(CapabilityPlacement, RememberedRefusalUnlessCapacityWasShort) {
  // One Mac and one Hopper node of 8 GiB: P = 2 cannot share a pipeline (PerfClassMismatch)
  // and P = 1 lacks memory.
  add(1, 8 * kGiB);
  add(2, 8 * kGiB);
  auto j = job();
  auto& n2 = const_cast<RegisteredNode&>(*reg_.get(node_id(2)));
  n2.offer.domain = protocol::ComputeDomain::hopper();
  auto mixed = greedy_assign_pipeline_by_capability(reg_, j, opts(), {2, 2, false}, ctx_);
  ASSERT_FALSE(mixed);
  EXPECT_TRUE(std::holds_alternative<PerfClassMismatch>(mixed.error()));
  auto explained = greedy_assign_pipeline_by_capability(reg_, j, opts(), {1, 2, false}, ctx_);
  ASSERT_FALSE(explained);
  EXPECT_EQ(explained.error().message(), "no stage count fits this fleet: no node is placeable");
}

TEST_F(CapabilityPlacement, SkippedTriesExplainWithLeftOutNodes) {
  add(1, 64 * kGiB);
  add(2, 64 * kGiB, protocol::Backend::kCuda);
  PlacementOptions o = opts();
  o.mlx_only = true;
  auto r = greedy_assign_pipeline_by_capability(reg_, job(), o, {1, 4, true}, ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "no stage count fits this fleet: no node is placeable; 1 node(s) run another backend, "
            "and a deployment of the serving source is served by MLX nodes only");
}

}  // namespace
}  // namespace quorvane::coordinator::placement

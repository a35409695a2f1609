#include "coordinator/placement/served_placement.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <random>
#include <set>

#include "coordinator/registry/test_support.h"

namespace quorvane::coordinator::placement {
namespace {

using coordinator::testing::node_id;
constexpr uint64_t kGiB = 1ull << 30;

class ServedPlacement : public ::testing::Test {
 protected:
  RegisteredNode& add(uint8_t b, uint64_t mem,
                      protocol::Backend backend = protocol::Backend::kMlx) {
    auto n = coordinator::testing::node(node_id(b), conn_.tx);
    n.offer.free_unified_mem_bytes = mem;
    n.offer.backend = backend;
    n.offer.form_factor = protocol::FormFactor::kDesktop;
    n.offer.uplink_mbps = 500;
    n.offer.mem_bandwidth_gbps = 400;
    reg_.admit(std::move(n));
    return const_cast<RegisteredNode&>(*reg_.get(node_id(b)));
  }
  JobSpec job(uint32_t p, uint32_t r, uint32_t blocks = 8) {
    JobSpec j;
    j.stages = p;
    j.replicas = r;
    j.kind = JobKind::kTrain;
    j.model.num_blocks = blocks;
    j.model.hidden_dim = 64;
    return j;
  }
  // Every stage needs `bytes` per block.
  static PlacementOptions per_block(uint64_t bytes) {
    PlacementOptions o;
    o.stage_bytes = [bytes](std::span<const protocol::Backend>, StageRange r) {
      return bytes * (r.end - r.start);
    };
    return o;
  }
  std::expected<PipelineAssignment, PartitionError> place(const JobSpec& j,
                                                          const PlacementOptions& o = {}) {
    return greedy_assign_pipeline_served(reg_, j, o, ctx_);
  }

  boost::asio::io_context ioc_;
  coordinator::testing::Conn conn_ = coordinator::testing::connection(ioc_);
  Registry reg_;
  PlacementContext ctx_;
};

TEST_F(ServedPlacement, Refusals) {
  add(1, 64 * kGiB);
  for (uint8_t b = 2; b <= 4; ++b) add(b, 64 * kGiB, protocol::Backend::kCuda);
  auto degenerate = place(job(2, 0));
  ASSERT_FALSE(degenerate);
  EXPECT_EQ(degenerate.error().message(),
            "a pipeline needs ≥1 stage and ≥1 replica per stage (got P=2 × R=0)");

  PlacementOptions mlx;
  mlx.mlx_only = true;
  auto short_mlx = place(job(2, 1), mlx);
  ASSERT_FALSE(short_mlx);
  EXPECT_EQ(short_mlx.error().message(),
            "need at least 2 eligible MLX nodes (have 1); 3 node(s) run another backend, and a "
            "deployment of the serving source is served by MLX nodes only");
  mlx.mlx_only_cancelled = true;
  EXPECT_TRUE(place(job(2, 1), mlx));

  auto kernels = job(1, 1);
  kernels.model.required_kernels = {"matmul"};
  auto missing = place(kernels);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "no trust-passing node advertises the required kernel `matmul` (§9.2)");

  EXPECT_EQ(place(job(5, 1)).error().message(), "need at least 5 eligible nodes (have 4)");
  EXPECT_EQ(place(job(4, 1, 3)).error().message(),
            "model has 3 blocks but 4 stages — need at least one block per stage");

  auto too_big = place(job(1, 1, 2), per_block(40 * kGiB));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(),
            "stage 0 needs ~85899345920 B but its node group has only 68719476736 B free (model "
            "too large for this fleet at P=1)");
}

TEST_F(ServedPlacement, KernelFilterAndTrust) {
  add(1, 64 * kGiB).offer.kernel_capabilities = {"flash"};
  add(2, 128 * kGiB);
  auto j = job(1, 1);
  j.model.required_kernels = {"flash"};
  auto placed = place(j);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->assigns[0].first, node_id(1));  // the roomier node lacks the kernel
  j.min_trust = protocol::TrustLevel::kHardware;
  EXPECT_TRUE(std::holds_alternative<MissingKernel>(place(j).error()));
}

TEST_F(ServedPlacement, OrderPrefersAwakeNodesThenIds) {
  auto& laptop = add(1, 128 * kGiB);
  laptop.offer.form_factor = protocol::FormFactor::kLaptop;
  laptop.offer.power = protocol::PowerState::kBattery;
  add(3, 32 * kGiB);
  add(2, 32 * kGiB);
  auto placed = place(job(1, 1));
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->assigns[0].first, node_id(2));
}

TEST_F(ServedPlacement, HeaviestStageGetsRoomiestGroup) {
  add(1, 10 * kGiB);
  add(2, 100 * kGiB);
  PlacementOptions o;
  // Blocks 0..3 weigh 1 GiB each, blocks 4..7 weigh 20 GiB each.
  o.stage_bytes = [](std::span<const protocol::Backend>, StageRange r) {
    uint64_t sum = 0;
    for (uint32_t b = r.start; b < r.end; ++b) sum += (b < 4 ? 1 : 20) * kGiB;
    return sum;
  };
  auto placed = place(job(2, 1), o);
  ASSERT_TRUE(placed) << placed.error().message();
  ASSERT_EQ(placed->assigns.size(), 2u);
  EXPECT_EQ(placed->assigns[0].first, node_id(1));
  EXPECT_EQ(placed->assigns[1].first, node_id(2));
  const auto& a0 = placed->assigns[0].second;
  const auto& a1 = placed->assigns[1].second;
  EXPECT_EQ(a0.stage.layer_range.end, a1.stage.layer_range.start);
  ASSERT_EQ(a0.neighbors.next_stage.size(), 1u);
  EXPECT_EQ(a0.neighbors.next_stage[0].node_id, node_id(2));
  EXPECT_EQ(a0.neighbors.next_stage[0].relay,
            protocol::RelayMode(protocol::RelayModeCoordinator{}));
  EXPECT_EQ(a1.neighbors.prev_stage[0].node_id, node_id(1));
  EXPECT_TRUE(a1.neighbors.next_stage.empty());
  EXPECT_FALSE(a0.tie_partner);
  EXPECT_EQ(std::get<protocol::DataCorpus>(a1.data).shard_uri, "synthetic://seed=256");
  EXPECT_EQ(placed->summary.reason, "missing_link_telemetry");
}

TEST_F(ServedPlacement, SeededFleetsPlaceEveryLayerOnceWithinMemory) {
  std::mt19937_64 rng(2029);
  for (int round = 0; round < 60; ++round) {
    Registry reg;
    std::vector<uint64_t> mem;
    const size_t count = 1 + rng() % 12;
    for (size_t i = 0; i < count; ++i) {
      auto n = coordinator::testing::node(node_id(static_cast<uint8_t>(i + 1)), conn_.tx);
      n.offer.free_unified_mem_bytes = (1 + rng() % 64) * kGiB;
      n.offer.mem_bandwidth_gbps = static_cast<uint32_t>(100 + rng() % 700);
      // Awake nodes only: a sleep-prone node sorts last whatever its room.
      n.offer.form_factor =
          rng() % 2 ? protocol::FormFactor::kServer : protocol::FormFactor::kDesktop;
      mem.push_back(n.offer.free_unified_mem_bytes);
      reg.admit(std::move(n));
    }
    const uint32_t p = 1 + rng() % 4, r = 1 + rng() % 3;
    const uint32_t blocks = p + static_cast<uint32_t>(rng() % 12);
    auto j = job(p, r, blocks);
    const uint64_t per = (1 + rng() % 8) * kGiB;
    auto placed = greedy_assign_pipeline_served(reg, j, per_block(per), ctx_);
    // A placement exists whenever P×R nodes could each hold the heaviest possible stage.
    const uint64_t worst = per * (blocks - p + 1);
    const size_t roomy =
        std::count_if(mem.begin(), mem.end(), [&](uint64_t m) { return m >= worst; });
    if (roomy >= static_cast<size_t>(p) * r) {
      EXPECT_TRUE(placed) << "round " << round << ": " << placed.error().message();
    }
    if (!placed) {
      const auto& e = placed.error();
      if (const auto* m = std::get_if<InsufficientMemory>(&e)) {
        EXPECT_GT(m->need_bytes, m->have_bytes);
      }
      continue;
    }
    ASSERT_EQ(placed->assigns.size(), static_cast<size_t>(p) * r);
    std::set<protocol::NodeId> distinct;
    std::vector<uint32_t> covered(blocks, 0);
    for (uint32_t s = 0; s < p; ++s) {
      for (uint32_t k = 0; k < r; ++k) {
        const auto& [id, a] = placed->assigns[static_cast<size_t>(s) * r + k];
        distinct.insert(id);
        EXPECT_EQ(a.stage.stage_index, s);
        EXPECT_EQ(a.stage.replica_index, k);
        const auto range = a.stage.layer_range;
        EXPECT_LT(range.start, range.end);
        if (k == 0) {
          for (uint32_t b = range.start; b < range.end; ++b) ++covered[b];
        }
        EXPECT_GE(reg.get(id)->offer.free_unified_mem_bytes, per * (range.end - range.start));
        if (s + 1 < p) {
          EXPECT_EQ(a.neighbors.next_stage.at(0).node_id,
                    placed->assigns[static_cast<size_t>(s + 1) * r + k].first);
        }
      }
    }
    EXPECT_EQ(distinct.size(), static_cast<size_t>(p) * r);
    for (uint32_t b = 0; b < blocks; ++b) EXPECT_EQ(covered[b], 1u) << "block " << b;
  }
}

TEST(SpeedFloor, Chips) {
  EXPECT_TRUE(meets_speed_floor("Apple M2 Ultra"));
  EXPECT_TRUE(meets_speed_floor("Apple M3 Max"));
  EXPECT_FALSE(meets_speed_floor("Apple M3 Pro"));
  EXPECT_FALSE(meets_speed_floor("NVIDIA H100 80GB HBM3"));
}

}  // namespace
}  // namespace quorvane::coordinator::placement

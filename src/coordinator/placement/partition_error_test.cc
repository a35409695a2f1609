#include "coordinator/placement/partition_error.h"

#include <gtest/gtest.h>

namespace quorvane::coordinator::placement {
namespace {

TEST(PartitionError, Texts) {
  struct Case {
    PartitionError e;
    std::string text;
  };
  const Case cases[] = {
      {NotEnoughNodes{4, 3}, "need at least 4 eligible nodes (have 3)"},
      {NotEnoughMlxNodes{2, 1, 3, 0},
       "need at least 2 eligible MLX nodes (have 1); 3 node(s) run another backend, and a "
       "deployment of the serving source is served by MLX nodes only"},
      {NotEnoughMlxNodes{2, 1, 0, 5},
       "need at least 2 eligible MLX nodes (have 1); 5 node(s) hold a replica of this deployment "
       "already, and replicas of one deployment never share a node"},
      {MissingKernel{"flash"},
       "no trust-passing node advertises the required kernel `flash` (§9.2)"},
      {UnknownKernelOverride{"dyn:x"},
       "execution config selects dynamic kernel `dyn:x`, which no placed node advertises in its "
       "`kernel_capabilities` (§9.2, #1400)"},
      {InvalidExecutionConfig{"bad hash"}, "execution config is malformed: bad hash"},
      {PerfClassMismatch{4},
       "no single perf-class bucket can supply the 4-node pipeline — refusing to co-pipeline "
       "mixed perf classes on the critical path (§11)"},
      {ModelTooFewBlocks{2, 3},
       "model has 2 blocks but 3 stages — need at least one block per stage"},
      {DegenerateSpec{0, 2}, "a pipeline needs ≥1 stage and ≥1 replica per stage (got P=0 × R=2)"},
      {InsufficientMemory{1, 100, 50, 2},
       "stage 1 needs ~100 B but its node group has only 50 B free (model too large for this "
       "fleet at P=2)"},
      {InsufficientDeviceMemory{0, 7, 6, 1},
       "stage 0 needs ~7 B of device memory but its node group has only 6 B free (model too "
       "large for this fleet's device memory at P=1)"},
      {AwaitingWarmNode{2},
       "the placement is held for a node that holds its built model; 2 such node(s) can take it"},
      {MixedServingRoutes{3, 2, 1},
       "a replica of 3 stages would put 2 lane(s) on the node-built artifact route beside 1 "
       "stamped lane(s); a replica serves on one route"},
      {IdleLoraStage{4},
       "at P=4 a stage of this model's cut holds no adapter parameter, so it would train "
       "nothing; ask for another stage count"},
      {NoStageCountFits{{StageCountNeed{1, 1, {10}, {12}}}, std::nullopt, 0, 0, 0},
       "no stage count fits this fleet: P=1 needs 1 node(s), its largest stage 10 B of device "
       "memory and 12 B in all; no node is placeable"},
      {NoStageCountFits{{StageCountNeed{2, 4, {5, 9}, {8, 3}}, StageCountNeed{3, 3, {}, {}}},
                        NodeRoom{40, std::nullopt},
                        6,
                        1,
                        2},
       "no stage count fits this fleet: P=2 needs 4 node(s), its largest stage 9 B of device "
       "memory and 8 B in all; P=3 needs 3 node(s), its largest stage 0 B of device memory and "
       "0 B in all; the roomiest of 6 placeable node(s) has unstated B of device memory and 40 B "
       "in all free; 1 node(s) hold a replica of this deployment already, and replicas of one "
       "deployment never share a node; 2 node(s) run another backend, and a deployment of the "
       "serving source is served by MLX nodes only"},
      {NoStageCountFits{{}, NodeRoom{40, 30}, 1, 0, 0},
       "no stage count fits this fleet: the roomiest of 1 placeable node(s) has 30 B of device "
       "memory and 40 B in all free"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

TEST(PartitionError, SourceOnlyForExecutionConfig) {
  EXPECT_EQ(PartitionError(InvalidExecutionConfig{"too many pinned kernels"}).source(),
            "too many pinned kernels");
  EXPECT_FALSE(PartitionError(NotEnoughNodes{1, 0}).source());
  EXPECT_EQ(PartitionError(NotEnoughNodes{4, 3}).debug(),
            "NotEnoughNodes { min_nodes: 4, have: 3 }");
}

TEST(PartitionError, LeftOutClause) {
  EXPECT_EQ(left_out_text(0, 0), "");
  EXPECT_TRUE(left_out_text(1, 1).starts_with("; 1 node(s) hold a replica"));
}

}  // namespace
}  // namespace quorvane::coordinator::placement

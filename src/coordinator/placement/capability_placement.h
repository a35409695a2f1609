// Capability placement: a job whose stage count is left to the coordinator
// is placed at the smallest stage count of a range that fits; when none
// does for lack of nodes or memory, one NoStageCountFits refusal explains
// what each count would need and what the roomiest placeable node offers.
//
//   auto placed = greedy_assign_pipeline_by_capability(reg, job, opts, {1, 4, false}, ctx);
#pragma once

#include <cstdint>
#include <expected>

#include "coordinator/placement/served_placement.h"

namespace quorvane::coordinator::placement {

struct StageCountRange {
  uint32_t lowest = 1;
  uint32_t highest = 1;
  bool skip_tries = false;  // go straight to the explanation
};

std::expected<PipelineAssignment, PartitionError> greedy_assign_pipeline_by_capability(
    const Registry& reg, const JobSpec& job, const PlacementOptions& opts, StageCountRange range,
    const PlacementContext& ctx);

}  // namespace quorvane::coordinator::placement

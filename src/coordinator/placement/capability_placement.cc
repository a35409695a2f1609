#include "coordinator/placement/capability_placement.h"

namespace quorvane::coordinator::placement {

namespace {

bool capacity_shortfall(const PartitionError& e) {
  return std::holds_alternative<NotEnoughNodes>(e) ||
         std::holds_alternative<NotEnoughMlxNodes>(e) ||
         std::holds_alternative<InsufficientMemory>(e) ||
         std::holds_alternative<InsufficientDeviceMemory>(e);
}

bool remembered_kind(const PartitionError& e) {
  return std::holds_alternative<PerfClassMismatch>(e) ||
         std::holds_alternative<MixedServingRoutes>(e) || std::holds_alternative<IdleLoraStage>(e);
}

}  // namespace

std::expected<PipelineAssignment, PartitionError> greedy_assign_pipeline_by_capability(
    const Registry& reg, const JobSpec& job, const PlacementOptions& opts, StageCountRange range,
    const PlacementContext& ctx) {
  std::optional<PartitionError> remembered;
  bool shortfall = false;
  if (!range.skip_tries && range.lowest <= range.highest) {
    for (uint64_t p = range.lowest; p <= range.highest; ++p) {
      JobSpec tried = job;
      tried.stages = static_cast<uint32_t>(p);
      auto placed = greedy_assign_pipeline_served(reg, tried, opts, ctx);
      if (placed) return placed;
      if (capacity_shortfall(placed.error())) {
        shortfall = true;
      } else if (remembered_kind(placed.error())) {
        remembered = placed.error();
      } else {
        return std::unexpected(placed.error());
      }
    }
  }
  if (remembered && !shortfall) return std::unexpected(*remembered);

  // The explanation. Only nodes that size their lanes from a served model's
  // footprint are placeable here, and stamped lanes have none, so the
  // refusal names no roomiest node and lists no per-count needs.
  NoStageCountFits why;
  const bool mlx_only = opts.mlx_only && !opts.mlx_only_cancelled;
  if (auto cands =
          placement_candidates(reg, job, ctx.excluded, ctx.purpose, ctx.now_secs, mlx_only)) {
    why.non_mlx = cands->non_mlx;
  }
  return std::unexpected(PartitionError(std::move(why)));
}

}  // namespace quorvane::coordinator::placement

// Served pipeline placement: turns a job (P stages × R replicas) and the
// registry's live nodes into a placement — which node runs which stage of
// which replica, with what block range and which neighbours — or one
// PartitionError. Reads the registry and the caller's room bookkeeping and
// changes neither.
//
// This is the stamped path: every node sizes its stage with the stage sizer
// the caller hands in (`PlacementOptions::stage_bytes`). Placement from a
// served model's built artifact (serving footprints, warm stages, QLoRA
// bases) is not part of it.
//
//   auto placed = greedy_assign_pipeline_served(reg, job, opts, ctx);
//   if (!placed) refuse(placed.error().message());
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "coordinator/placement/cuts.h"
#include "coordinator/placement/job_spec.h"
#include "coordinator/placement/link_groups.h"
#include "coordinator/placement/partition_error.h"
#include "coordinator/registry/registry.h"
#include "coordinator/registry/slot_matching.h"
#include "protocol/mesh_assign.h"

namespace quorvane::coordinator::placement {

// Bytes a stage of `range` needs on nodes of the given backends.
using StageBytesFn =
    std::function<uint64_t(std::span<const protocol::Backend> backends, StageRange range)>;

struct PlacementOptions {
  bool mlx_only = false;
  bool mlx_only_cancelled = false;
  // The stage sizer; without one a stage needs 4 bytes per parameter.
  StageBytesFn stage_bytes;
};

// The rest of a placement call: what the registry may place now and the
// caller's bookkeeping and signals.
struct PlacementContext {
  PlacementPurpose purpose = PlacementPurpose::general();
  uint64_t now_secs = 0;
  uint64_t now_ms = 0;
  uint64_t relay_epoch = 0;
  NodeSet excluded;
  // Committed bytes (and optional device and scratch commitments) per node.
  // Whether serving budgets apply is decided by the job, not by this field.
  Room room;
  ProviderSignals signals;
  LinkTelemetry links;
};

struct PipelineAssignment {
  PlacementSummary summary;
  std::vector<std::pair<protocol::NodeId, protocol::MeshAssign>> assigns;  // stage-major
};

struct Candidates {
  std::vector<Candidate> nodes;  // registry order
  size_t non_mlx = 0;            // left out for running another backend
};

// Placeable, not excluded, trusted enough, (with `mlx_only`) MLX, and
// advertising every required kernel and every kernel the execution config
// selects.
std::expected<Candidates, PartitionError> placement_candidates(const Registry& reg,
                                                               const JobSpec& job,
                                                               const NodeSet& excluded,
                                                               const PlacementPurpose& purpose,
                                                               uint64_t now_secs, bool mlx_only);

// An Apple chip of the Max or Ultra class.
bool meets_speed_floor(std::string_view chip);

std::expected<PipelineAssignment, PartitionError> greedy_assign_pipeline_served(
    const Registry& reg, const JobSpec& job, const PlacementOptions& opts,
    const PlacementContext& ctx);

}  // namespace quorvane::coordinator::placement

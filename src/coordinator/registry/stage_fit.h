// Per-node stage fit: how many bytes a stage needs on one particular node,
// whether the node has them, and which stage counts a model can be cut
// into. The byte sizing itself (stage sizers, admitted serving lanes, the
// QLoRA estimate) belongs to the cost model and the model description; this
// file combines their results. Byte arithmetic saturates.
//
//   NodeStageNeed need = lane_need(lane_total, lane_device, reserve, node.offer.serving_budgets);
//   if (auto e = fit_check(s, stages, id, node, need, room)) return std::unexpected(*e);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "coordinator/persist/job_resume.h"
#include "coordinator/registry/slot_matching.h"
#include "models/qlora_estimate.h"

namespace quorvane::coordinator {

struct NodeStageNeed {
  uint64_t total_bytes = 0;
  uint64_t reserve_bytes = 0;
  uint64_t device_bytes = 0;
  uint64_t headroom_bytes = 0;
  bool operator==(const NodeStageNeed&) const = default;
};

// The partitioner's refusals that a fit check gives.
struct PartitionError {
  enum class Kind : uint8_t { kInsufficientMemory, kInsufficientDeviceMemory };
  Kind kind = Kind::kInsufficientMemory;
  size_t stage = 0;
  uint64_t need = 0;
  uint64_t have = 0;
  uint32_t stages = 0;
  std::string message() const;
  bool operator==(const PartitionError&) const = default;
};

// The fixed bytes a QLoRA stage needs on top of its estimate (541.26 MiB).
inline constexpr uint64_t kQloraStageExtraBytes = 567550208;

// First three figures plus the largest of the last four.
uint64_t qlora_estimate_bytes(const models::QloraBytes& b);
// A stage sized through a serving footprint with a QLoRA estimate.
NodeStageNeed qlora_need(const models::QloraBytes& b);
// The headroom cap of a node's serving budgets: 512 MiB below 4 GiB, an
// eighth (cut to 256 MiB steps) below 16 GiB, 2 GiB from there.
uint64_t headroom_cap(uint64_t budget_total_bytes);
// A stage sized through an admitted serving lane; `reserve` is the
// placement's reserve amount (0 when the reserve is off).
NodeStageNeed lane_need(uint64_t lane_total, uint64_t lane_device, uint64_t reserve,
                        const std::optional<protocol::ServingBudgets>& budgets);
// A plainly sized stage; `reserve` applies when the node is in the reserve set.
NodeStageNeed plain_need(uint64_t bytes, uint64_t reserve);

// Whether node `id` has the room `need` asks for stage `stage` of `stages`.
std::optional<PartitionError> fit_check(size_t stage, uint32_t stages, const protocol::NodeId& id,
                                        const RegisteredNode& node, const NodeStageNeed& need,
                                        const Room& room);

// One feasible stage count of the capability-weighted partitioner.
struct StageCountNeed {
  std::vector<uint64_t> device_bytes;
  std::vector<uint64_t> total_bytes;
  uint32_t stages = 0;
  uint32_t nodes = 0;
  bool operator==(const StageCountNeed&) const = default;
};

// The model's cut into P stages: layer ranges and (device, total) needs.
struct StageCut {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  std::vector<std::pair<uint64_t, uint64_t>> needs;
};

// Stage count P, or nothing: P above the block count, no stage-cost input
// (`cut` empty), or for a Train job with adapter parameters a stage that
// would train nothing.
std::optional<StageCountNeed> stage_count_need(uint32_t stages, uint32_t block_count,
                                               uint32_t replicas, JobKind kind,
                                               const std::function<StageCut(uint32_t)>& cut,
                                               const std::vector<uint64_t>& lora_counts);

}  // namespace quorvane::coordinator

#include "coordinator/registry/stage_fit.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace quorvane::coordinator {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

uint64_t add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
uint64_t sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::string PartitionError::message() const {
  if (kind == Kind::kInsufficientMemory) {
    return fmt::format(
        "stage {} needs ~{} B but its node group has only {} B free (model too large for this "
        "fleet at P={})",
        stage, need, have, stages);
  }
  return fmt::format(
      "stage {} needs ~{} B of device memory but its node group has only {} B free (model too "
      "large for this fleet's device memory at P={})",
      stage, need, have, stages);
}

uint64_t qlora_estimate_bytes(const models::QloraBytes& b) {
  const uint64_t first = add(add(b.weight_bytes, b.adapter), b.activations);
  return add(first, std::max({b.recurrent_state, b.attention_work, b.logits, b.overhead}));
}

NodeStageNeed qlora_need(const models::QloraBytes& b) {
  const uint64_t est = qlora_estimate_bytes(b);
  return NodeStageNeed{add(est, kQloraStageExtraBytes), 0, est, 0};
}

uint64_t headroom_cap(uint64_t total) {
  if (total < 4 * kGiB) return 512 * kMiB;
  if (total < 16 * kGiB) return (total / 8) / (256 * kMiB) * (256 * kMiB);
  return 2 * kGiB;
}

NodeStageNeed lane_need(uint64_t lane_total, uint64_t lane_device, uint64_t reserve,
                        const std::optional<protocol::ServingBudgets>& budgets) {
  uint64_t headroom = 0;
  if (lane_device != 0 && budgets) {
    headroom =
        std::min(sub(budgets->device_bytes, lane_device), headroom_cap(budgets->total_bytes));
  }
  return NodeStageNeed{lane_total, reserve, lane_device, headroom};
}

NodeStageNeed plain_need(uint64_t bytes, uint64_t reserve) {
  return NodeStageNeed{bytes, reserve, bytes, 0};
}

std::optional<PartitionError> fit_check(size_t stage, uint32_t stages, const protocol::NodeId& id,
                                        const RegisteredNode& node, const NodeStageNeed& need,
                                        const Room& room) {
  const uint64_t want = add(add(need.total_bytes, need.headroom_bytes), need.reserve_bytes);
  const uint64_t have = room.total(id, node);
  if (have < want) {
    return PartitionError{PartitionError::Kind::kInsufficientMemory, stage, want, have, stages};
  }
  if (room.serving_budgets_bound && node.offer.serving_budgets) {
    const uint64_t device = room.device(id, node);
    if (device < need.device_bytes) {
      return PartitionError{PartitionError::Kind::kInsufficientDeviceMemory, stage,
                            need.device_bytes, device, stages};
    }
  }
  return std::nullopt;
}

std::optional<StageCountNeed> stage_count_need(uint32_t stages, uint32_t block_count,
                                               uint32_t replicas, JobKind kind,
                                               const std::function<StageCut(uint32_t)>& cut,
                                               const std::vector<uint64_t>& lora_counts) {
  if (stages > block_count || !cut) return std::nullopt;
  StageCut c = cut(stages);
  if (kind == JobKind::kTrain &&
      std::any_of(lora_counts.begin(), lora_counts.end(), [](uint64_t n) { return n != 0; })) {
    for (const auto& [start, end] : c.ranges) {
      if (end <= start) return std::nullopt;
      uint64_t sum = 0;
      for (uint32_t b = start; b < end && b < lora_counts.size(); ++b)
        sum = add(sum, lora_counts[b]);
      if (sum == 0) return std::nullopt;  // a stage that would train nothing
    }
  }
  StageCountNeed out;
  for (const auto& [device, total] : c.needs) {
    out.device_bytes.push_back(device);
    out.total_bytes.push_back(total);
  }
  out.stages = stages;
  const uint64_t nodes = uint64_t{stages} * std::max<uint64_t>(replicas, 1);
  out.nodes =
      static_cast<uint32_t>(std::min<uint64_t>(nodes, std::numeric_limits<uint32_t>::max()));
  return out;
}

}  // namespace quorvane::coordinator

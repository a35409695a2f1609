// PartitionError: the one refusal of pipeline placement. Job start and
// replica assembly show its text to the client or operator, so the texts are
// fixed here and nowhere else.
//
//   PartitionError e = NotEnoughNodes{4, 3};
//   e.message();  // "need at least 4 eligible nodes (have 3)"
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvane::coordinator::placement {

struct NotEnoughNodes {
  uint32_t min_nodes = 0;
  size_t have = 0;
};
struct NotEnoughMlxNodes {
  uint32_t min_nodes = 0;
  size_t have = 0;
  size_t non_mlx = 0;
  size_t holding_replicas = 0;
};
struct MissingKernel {
  std::string kernel;
};
struct UnknownKernelOverride {
  std::string capability;
};
// A malformed kernel execution config; `cause` is the config check's own text.
struct InvalidExecutionConfig {
  std::string cause;
};
struct PerfClassMismatch {
  uint32_t needed = 0;
};
struct ModelTooFewBlocks {
  uint32_t blocks = 0;
  uint32_t stages = 0;
};
struct DegenerateSpec {
  uint32_t stages = 0;
  uint32_t replicas = 0;
};
struct InsufficientMemory {
  uint32_t stage = 0;
  uint64_t need_bytes = 0;
  uint64_t have_bytes = 0;
  uint32_t stages = 0;
};
struct InsufficientDeviceMemory {
  uint32_t stage = 0;
  uint64_t need_bytes = 0;
  uint64_t have_bytes = 0;
  uint32_t stages = 0;
};
struct AwaitingWarmNode {
  size_t holders = 0;
};
struct MixedServingRoutes {
  uint32_t stages = 0;
  uint32_t artifact = 0;
  uint32_t stamped = 0;
};
struct IdleLoraStage {
  uint32_t stages = 0;
};

// What one stage count would need: its node count and each stage's bytes.
struct StageCountNeed {
  uint32_t stages = 0;
  uint32_t nodes = 0;
  std::vector<uint64_t> device_bytes;
  std::vector<uint64_t> total_bytes;
};
// The roomiest placeable node's free bytes (device room may be unstated).
struct NodeRoom {
  uint64_t total_bytes = 0;
  std::optional<uint64_t> device_bytes;
};
struct NoStageCountFits {
  std::vector<StageCountNeed> needs;
  std::optional<NodeRoom> best;  // none: no node is placeable
  size_t placeable = 0;
  size_t holding_replicas = 0;
  size_t non_mlx = 0;
};

struct PartitionError
    : std::variant<NotEnoughNodes, NotEnoughMlxNodes, MissingKernel, UnknownKernelOverride,
                   InvalidExecutionConfig, PerfClassMismatch, ModelTooFewBlocks, DegenerateSpec,
                   InsufficientMemory, InsufficientDeviceMemory, AwaitingWarmNode,
                   MixedServingRoutes, IdleLoraStage, NoStageCountFits> {
  using variant::variant;

  // The display text shown to clients and operators.
  std::string message() const;
  // The variant name with its fields, for logs.
  std::string debug() const;
  // The underlying cause (only InvalidExecutionConfig has one).
  std::optional<std::string> source() const;
};

// The clause naming nodes left out of a placement: "" or one or both of the
// replica-sharing and other-backend sentences, each led by "; ".
std::string left_out_text(size_t holding_replicas, size_t non_mlx);

}  // namespace quorvane::coordinator::placement

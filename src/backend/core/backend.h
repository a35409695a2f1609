// Backend: turns an assignment into a `Stage`. The node creates one backend
// per session and builds every training and serving stage through it; a
// build is a task the node runs off its event loop, yielding the boxed stage
// or a `BackendError`.
//
//   BuildTask task = backend.build_stage_for(assignment, model, InferConfig::serving(inf));
//   Result<std::unique_ptr<Stage>> stage = task();   // on the blocking pool
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "backend/core/infer_config.h"
#include "backend/core/stage.h"
#include "protocol/governance.h"
#include "protocol/model_ref.h"
#include "protocol/stage_assignment.h"

namespace quorvane::backend {

// A build of one stage: run once, on any thread; the stage then moves to
// the thread that owns it.
using BuildTask = std::move_only_function<Result<std::unique_ptr<Stage>>()>;

// A loaded dynamic kernel handed to a build (defined with the kernels).
struct LoadedKernel;

class Backend {
 public:
  virtual ~Backend() = default;

  // 0. mlx, cuda or cpu.
  virtual protocol::Backend kind() const = 0;
  // 1. build_stage_for with no configuration.
  virtual BuildTask build_stage(const protocol::ModelRef& model,
                                const protocol::StageAssignment& place) {
    return build_stage_for(place, model, std::nullopt);
  }
  // 2. Reads InferConfig::from_env itself when given none.
  virtual BuildTask build_stage_for(const protocol::StageAssignment& place,
                                    const protocol::ModelRef& model,
                                    std::optional<InferConfig> cfg) = 0;
  // 3. Only the plain matrix-multiply stage binds loaded kernels.
  virtual BuildTask build_stage_with_kernels(
      const protocol::StageAssignment& place, const protocol::ModelRef& model, InferConfig cfg,
      std::vector<std::unique_ptr<LoadedKernel>> kernels) = 0;
};

// A block range that lies within the model's blocks, or "invalid
// layer_range {start}..{end} for model with {blocks} blocks".
std::expected<void, BackendError> check_layer_range(const protocol::U32Range& range,
                                                    uint32_t blocks);

// The refusal of loaded kernels for a model described by an architecture.
inline constexpr std::string_view kKernelSpliceRefusal =
    "dynamic-kernel splice into the fused MLX arch graphs is a follow-up — only the "
    "Linear/matmul stage binds loaded kernels today (#1400)";

}  // namespace quorvane::backend

// Layer cuts of a pipeline: P contiguous, non-empty block ranges covering a
// model's blocks in order, and the bytes that cross between stages. Pure
// functions; they keep no state and lock nothing.
//
//   Cut c = balanced_contiguous_ranges(costs, 3);   // minimises the largest stage
//   // c[0].start == 0, c[i].end == c[i+1].start, c.back().end == costs.size()
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "coordinator/placement/job_spec.h"
#include "models/qlora_estimate.h"
#include "models/serve_estimate.h"

namespace quorvane::coordinator::placement {

// A half-open block range [start, end).
struct StageRange {
  uint32_t start = 0;
  uint32_t end = 0;
  bool operator==(const StageRange&) const = default;
};
using Cut = std::vector<StageRange>;

// The cut that minimises the largest per-stage cost. Requires 1 <= p <=
// costs.size(); otherwise throws std::invalid_argument ("need at least p
// blocks for p stages") — callers refuse such jobs before calling.
Cut balanced_contiguous_ranges(std::span<const uint64_t> costs, uint32_t p);

// Packs stage i up to scale × weights[i] of cost (each stage takes at least
// one block and leaves one for every later stage); none unless the last
// stage ends exactly at the last block.
std::optional<Cut> weighted_pack(std::span<const uint64_t> costs, std::span<const double> weights,
                                 double scale);

// The cut giving each stage a cost share proportional to its throughput
// weight (bisection on the scale, 100 steps); falls back to the unweighted
// cut. Throws std::invalid_argument on p out of range ("need at least p
// blocks for p stages"), a weight count other than p ("one throughput weight
// per stage") or a weight that is not finite and > 0 ("throughput weights
// must be positive and finite").
Cut balanced_contiguous_ranges_weighted(std::span<const uint64_t> costs,
                                        std::span<const double> weights, uint32_t p);

// The cut by parameter counts, weighted by the smallest memory bandwidth of
// each stage's node group (`nodes` in groups of `group_size`, stage-major).
// Weighted only when the weights never rise from first stage to last and are
// not all equal; otherwise the unweighted cut of the parameter counts.
Cut parameter_cut(const JobSpec& job, std::span<const Candidate> nodes, uint32_t group_size,
                  uint32_t p);

// The cut a served model's stages are built with: per block, the stored
// weight bytes plus the cache bytes (the shorter list bounds the blocks).
Cut canonical_cuts(const models::ServeEstimate& est, uint32_t p);

// Activation scratch of a lane: hidden_dim × 4 × rows × (inflight + 1),
// rows being max_batch, or for p >= 2 at least the (prefill-bounded) window.
uint64_t activation_scratch(uint32_t hidden_dim, const protocol::InferenceConfig& inf, uint32_t p);

// Bytes of one activation hand-off between two stages; saturates at the
// largest u64.
uint64_t residual_activation_transfer_bytes(const JobSpec& job);

// Whether a training job's cut leaves some stage without any adapter
// parameter (always false for inference, or when the model has none).
bool idle_lora_range(const JobSpec& job, const Cut& cut);

// What stage_needs is told about the lane being sized. Sizing for a
// particular node (its admitted lane and serving-budget slack) is not part
// of it: every stage is sized from the serving estimate alone.
struct StageNeedInput {
  protocol::InferenceConfig inference;
  // The base model's QLoRA estimate when the lane trains QLoRA on it.
  const models::QloraEstimate* qlora_base = nullptr;
  // An additional resident component (a, b, c): adds a + c + (b plus a quarter).
  std::optional<std::array<uint64_t, 3>> extra;
  uint32_t hidden_dim = 0;
};

// The canonical cut for p stages with each stage's (device, total) bytes.
struct StageNeeds {
  Cut ranges;
  std::vector<std::pair<uint64_t, uint64_t>> needs;
};

// The fixed bytes a QLoRA stage needs beside its estimate.
inline constexpr uint64_t kQloraStageOverheadBytes = 567'550'208;

StageNeeds stage_needs(const models::ServeEstimate& est, const StageNeedInput& in, uint32_t p);

// Saturating helpers shared by the placement code.
uint64_t sat_add(uint64_t a, uint64_t b);
uint64_t sat_mul(uint64_t a, uint64_t b);
// x + ceil(x / 4), saturating.
uint64_t plus_quarter(uint64_t x);

}  // namespace quorvane::coordinator::placement

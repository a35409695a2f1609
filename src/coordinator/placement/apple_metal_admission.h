// The admission estimate of a training stage on an Apple GPU, recomputed
// when the node reports its memory high-water mark, and labelled with the
// node's hardware bucket so calibration compares like with like. The
// registry's calibration ledger turns it into an observation
// (calibration_observation_from_high_water).
//
//   auto est = estimate_apple_metal_stage_admission(ref, s, P, first, last, profile, sizer);
//   auto obs = calibration_observation_from_high_water(est.admission(), mark, now);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "coordinator/placement/cuts.h"
#include "coordinator/registry/apple_metal_calibration.h"
#include "protocol/model_ref.h"

namespace quorvane::coordinator::placement {

inline constexpr std::string_view kStageBudgetEstimatorVersion = "quorvane-stage-budget-v10";

struct HardwareProfile {
  enum class Backend : uint8_t { kCpu, kAppleMetal, kCuda };
  Backend backend = Backend::kAppleMetal;
  std::optional<uint64_t> total_memory_bytes;
  std::optional<uint64_t> usable_memory_bytes;
  std::optional<float> memory_bandwidth_gbps;
  std::optional<float> compute_tflops;
};

struct AppleMetalStageEstimate {
  std::optional<uint64_t> total_memory_bytes;
  std::optional<uint64_t> usable_memory_bytes;
  std::string estimator_version{kStageBudgetEstimatorVersion};
  std::string model_id;
  std::string backend;  // "cpu", "apple_metal", "cuda" or "unknown"
  std::optional<std::string> hardware_bucket;
  uint64_t weight_bytes = 0;             // 4 bytes per parameter of the stage's blocks
  int64_t recommended_minus_weight = 0;  // for observability
  uint64_t recommended_bytes = 0;
  uint32_t stage_index = 0;
  uint32_t num_stages = 0;
  uint32_t layer_range_start = 0;
  uint32_t layer_range_end = 0;
  std::optional<bool> fits_usable_memory;  // none without a usable figure

  AppleMetalAdmissionEstimate admission() const;
};

// "apple_metal+total_64gib+usable_48gib+bw_400gbps+compute_13.6tflops", the
// known non-zero parts joined by "+"; none with fewer than two parts.
std::optional<std::string> hardware_bucket(const HardwareProfile& p);

// `range_bytes` is the stage sizer's figure for a block range.
AppleMetalStageEstimate estimate_apple_metal_stage_admission(
    const protocol::ModelRef& model, uint32_t stage_index, uint32_t num_stages, uint32_t first,
    uint32_t last, const std::optional<HardwareProfile>& profile,
    const std::function<uint64_t(StageRange)>& range_bytes);

}  // namespace quorvane::coordinator::placement

#include "coordinator/placement/apple_metal_admission.h"

#include <gtest/gtest.h>

namespace quorvane::coordinator::placement {
namespace {

constexpr uint64_t kGiB = 1ull << 30;

TEST(HardwareBucket, Parts) {
  HardwareProfile p;
  EXPECT_FALSE(hardware_bucket(p));  // the backend alone
  p.total_memory_bytes = 64 * kGiB + 1;
  p.usable_memory_bytes = 48 * kGiB;
  p.memory_bandwidth_gbps = 400.0f;
  p.compute_tflops = 13.64f;
  EXPECT_EQ(hardware_bucket(p),
            "apple_metal+total_64gib+usable_48gib+bw_400gbps+compute_13.6tflops");
  p.memory_bandwidth_gbps = 273.5f;
  p.compute_tflops = 0.0f;
  p.usable_memory_bytes = 0;
  EXPECT_EQ(hardware_bucket(p), "apple_metal+total_64gib+bw_273.5gbps");
  p.memory_bandwidth_gbps = 1e17f;
  EXPECT_EQ(hardware_bucket(p), "apple_metal+total_64gib+bw_99999998430674944gbps");
}

TEST(AppleMetalEstimate, ModelIdAndObservation) {
  protocol::ModelRef ref;
  ref.num_blocks = 32;
  ref.hidden_dim = 4096;
  auto sizer = [](StageRange) -> uint64_t { return 1000; };
  HardwareProfile profile;  // the backend only: no bucket
  auto e = estimate_apple_metal_stage_admission(ref, 1, 4, 8, 16, profile, sizer);
  EXPECT_FALSE(e.fits_usable_memory);
  profile.usable_memory_bytes = 999;
  EXPECT_EQ(
      estimate_apple_metal_stage_admission(ref, 1, 4, 8, 16, profile, sizer).fits_usable_memory,
      false);
  EXPECT_EQ(e.model_id, "blocks32_hidden4096");
  EXPECT_EQ(e.backend, "apple_metal");
  EXPECT_EQ(e.estimator_version, "quorvane-stage-budget-v10");
  EXPECT_EQ(e.weight_bytes, 8u * 4096 * 4096 * 4);

  protocol::RuntimeMemoryHighWater mark;
  mark.weights_bytes = 1000;
  mark.cache_bytes = 100;
  auto obs = calibration_observation_from_high_water(e.admission(), mark, 77);
  ASSERT_TRUE(obs);
  EXPECT_EQ(obs->error_bps, 1000);
  EXPECT_EQ(obs->status, AppleMetalCalibrationStatus::kWithinBand);
  EXPECT_EQ(obs->key,
            "blocks32_hidden4096/apple_metal/1/4/8/16/hardware_unspecified/"
            "quorvane-stage-budget-v10");
  mark.cache_bytes = 101;
  EXPECT_EQ(calibration_observation_from_high_water(e.admission(), mark, 77)->status,
            AppleMetalCalibrationStatus::kUnderEstimated);

  profile.backend = HardwareProfile::Backend::kCuda;
  auto cuda = estimate_apple_metal_stage_admission(ref, 1, 4, 8, 16, profile, sizer);
  EXPECT_FALSE(calibration_observation_from_high_water(cuda.admission(), mark, 77));
  ref.arch_hash = "abc";
  EXPECT_EQ(estimate_apple_metal_stage_admission(ref, 0, 1, 0, 1, std::nullopt, sizer).model_id,
            "abc");
  EXPECT_EQ(estimate_apple_metal_stage_admission(ref, 0, 1, 0, 1, std::nullopt, sizer).backend,
            "unknown");
}

}  // namespace
}  // namespace quorvane::coordinator::placement

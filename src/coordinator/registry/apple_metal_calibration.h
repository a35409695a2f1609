// AppleMetalCalibrationLedger: the memory budgets recommended for training
// stages on Apple GPUs (and on the Linux stand-in device) compared with the
// high-water marks the nodes report. Per surface (model, backend, stage
// position, layer range, hardware bucket, estimator version) it keeps the
// latest recommendation, the highest observed peak, the error in basis
// points and a verdict; at most 512 surfaces. Lives in the coordinator's
// locked interior; persisted as "observability/apple_metal_calibration.json".
//
//   ledger.observe(observation);            // from a training heartbeat
//   auto s = ledger.summary();              // the fleet summary's member
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/persist/persisted_record.h"
#include "protocol/telemetry.h"
#include "store/store.h"
#include "wire/error.h"
#include "wire/record.h"

namespace quorvane::coordinator {

inline constexpr std::string_view kAppleMetalCalibrationUri =
    "observability/apple_metal_calibration.json";
inline constexpr std::string_view kAppleMetalCalibrationRegistry = "calibration";

enum class AppleMetalCalibrationStatus : uint8_t { kWithinBand, kUnderEstimated, kOverEstimated };
constexpr auto wire_enum(AppleMetalCalibrationStatus) {
  return wire::enumeration("AppleMetalCalibrationStatus", wire::alt("WithinBand", "WithinBand"),
                           wire::alt("UnderEstimated", "UnderEstimated"),
                           wire::alt("OverEstimated", "OverEstimated"));
}

// (observed - recommended) x 10000 / recommended, truncated toward zero
// (0 when nothing was recommended), and its verdict.
struct CalibrationError {
  int64_t error_bps = 0;
  AppleMetalCalibrationStatus status = AppleMetalCalibrationStatus::kWithinBand;
  static CalibrationError of(uint64_t recommended, uint64_t observed);
};

struct AppleMetalCalibrationObservation {
  std::string key;
  std::string estimator_version;
  std::string model_id;
  std::string backend;
  std::optional<std::string> hardware_bucket;
  uint32_t stage_index = 0;
  uint32_t num_stages = 0;
  uint32_t layer_range_start = 0;
  uint32_t layer_range_end = 0;
  uint64_t recommended_bytes = 0;
  uint64_t observed_peak_bytes = 0;
  int64_t error_bps = 0;
  AppleMetalCalibrationStatus status = AppleMetalCalibrationStatus::kWithinBand;
  uint64_t samples = 0;
  uint64_t last_observed_unix_s = 0;
  protocol::RuntimeMemoryHighWater memory_high_water;

  using O = AppleMetalCalibrationObservation;
  static constexpr std::string_view kName = "AppleMetalCalibrationObservation";
  static constexpr auto kFields = wire::fields(
      wire::field("key", &O::key), wire::field("estimator_version", &O::estimator_version),
      wire::field("model_id", &O::model_id), wire::field("backend", &O::backend),
      wire::field("hardware_bucket", &O::hardware_bucket),
      wire::field("stage_index", &O::stage_index), wire::field("num_stages", &O::num_stages),
      wire::field("layer_range_start", &O::layer_range_start),
      wire::field("layer_range_end", &O::layer_range_end),
      wire::field("recommended_bytes", &O::recommended_bytes),
      wire::field("observed_peak_bytes", &O::observed_peak_bytes),
      wire::field("error_bps", &O::error_bps), wire::field("status", &O::status),
      wire::field("samples", &O::samples),
      wire::field("last_observed_unix_s", &O::last_observed_unix_s),
      wire::field("memory_high_water", &O::memory_high_water));
  bool operator==(const AppleMetalCalibrationObservation&) const = default;
};

struct AppleMetalCalibrationSummary {
  uint64_t observations = 0;
  uint64_t surfaces = 0;
  uint64_t under_estimated = 0;
  uint64_t over_estimated = 0;
  uint64_t within_band = 0;
  int64_t max_under_estimate_bps = 0;
  std::vector<std::string> estimator_versions;
  std::vector<std::string> hardware_buckets;

  using S = AppleMetalCalibrationSummary;
  static constexpr std::string_view kName = "AppleMetalCalibrationSummary";
  static constexpr auto kFields = wire::fields(
      wire::field("observations", &S::observations), wire::field("surfaces", &S::surfaces),
      wire::field("under_estimated", &S::under_estimated),
      wire::field("over_estimated", &S::over_estimated),
      wire::field("within_band", &S::within_band),
      wire::field("max_under_estimate_bps", &S::max_under_estimate_bps),
      wire::field("estimator_versions", &S::estimator_versions),
      wire::field("hardware_buckets", &S::hardware_buckets));
  bool operator==(const AppleMetalCalibrationSummary&) const = default;
};

// What an observation takes of an Apple Metal stage admission estimate.
struct AppleMetalAdmissionEstimate {
  std::string estimator_version;  // "quorvane-stage-budget-v10"
  std::string model_id;
  std::string backend;
  std::optional<std::string> hardware_bucket;
  uint64_t recommended_bytes = 0;
  uint32_t stage_index = 0;
  uint32_t num_stages = 0;
  uint32_t layer_range_start = 0;
  uint32_t layer_range_end = 0;
};

// The observation a training heartbeat's high-water mark gives for a stage's
// estimate: none unless the backend is "mlx" or "apple_metal" and both the
// observed peak (the nine counts, saturating) and the recommendation are
// above 0.
std::optional<AppleMetalCalibrationObservation> calibration_observation_from_high_water(
    const AppleMetalAdmissionEstimate& estimate, const protocol::RuntimeMemoryHighWater& mark,
    uint64_t now_secs);

class AppleMetalCalibrationLedger {
 public:
  static constexpr size_t kMaxObservations = 512;
  using Map = std::map<std::string, AppleMetalCalibrationObservation>;

  void observe(AppleMetalCalibrationObservation o);
  void merge_stored(Map stored);
  void enforce_bound();
  AppleMetalCalibrationSummary summary() const;

  // The file: one compact object {"observations": {key: observation, ...}}.
  std::vector<uint8_t> to_bytes() const;
  // Accepts the object, or an array holding it as its only element.
  static std::expected<Map, wire::Error> parse(std::span<const uint8_t> bytes);

  const Map& observations() const { return observations_; }

 private:
  Map observations_;
};

// Reads the stored ledger through the registry reader (a file that does not
// parse is set aside and reads as absent; a store failure closes `gate`).
boost::asio::awaitable<
    std::expected<std::optional<AppleMetalCalibrationLedger::Map>, RegistryReadError>>
read_apple_metal_calibration(store::Store& store, RegistryReadGate& gate, uint64_t now_secs);

}  // namespace quorvane::coordinator

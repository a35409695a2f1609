#include "coordinator/registry/apple_metal_calibration.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "wire/wire.h"

namespace quorvane::coordinator {

namespace {

__extension__ typedef __int128 I128;

uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

struct File {
  AppleMetalCalibrationLedger::Map observations;
  static constexpr std::string_view kName = "AppleMetalCalibrationLedger";
  static constexpr auto kFields = wire::fields(wire::field("observations", &File::observations));
};

void restate(AppleMetalCalibrationObservation& o) {
  auto e = CalibrationError::of(o.recommended_bytes, o.observed_peak_bytes);
  o.error_bps = e.error_bps;
  o.status = e.status;
}

}  // namespace

CalibrationError CalibrationError::of(uint64_t recommended, uint64_t observed) {
  if (recommended == 0) return {};
  const I128 q = (static_cast<I128>(observed) - static_cast<I128>(recommended)) * 10000 /
                 static_cast<I128>(recommended);
  // Beyond the signed 64-bit range only with a peak some 9.2e14 times the
  // recommendation; such a quotient is kept at the range's end.
  const int64_t bps = q > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max()
                                                              : static_cast<int64_t>(q);
  auto status = bps > 1000    ? AppleMetalCalibrationStatus::kUnderEstimated
                : bps < -1000 ? AppleMetalCalibrationStatus::kOverEstimated
                              : AppleMetalCalibrationStatus::kWithinBand;
  return {bps, status};
}

std::optional<AppleMetalCalibrationObservation> calibration_observation_from_high_water(
    const AppleMetalAdmissionEstimate& e, const protocol::RuntimeMemoryHighWater& m,
    uint64_t now_secs) {
  if (e.backend != "mlx" && e.backend != "apple_metal") return std::nullopt;
  uint64_t peak = 0;
  for (uint64_t v :
       {m.weights_bytes, m.gradients_bytes, m.optimizer_bytes, m.activations_bytes, m.cache_bytes,
        m.workspace_bytes, m.checkpoint_bytes, m.allocator_reserve_bytes, m.unclassified_bytes}) {
    peak = sat_add(peak, v);
  }
  if (peak == 0 || e.recommended_bytes == 0) return std::nullopt;
  AppleMetalCalibrationObservation o;
  o.key = fmt::format("{}/{}/{}/{}/{}/{}/{}/{}", e.model_id, e.backend, e.stage_index, e.num_stages,
                      e.layer_range_start, e.layer_range_end,
                      e.hardware_bucket.value_or("hardware_unspecified"), e.estimator_version);
  o.estimator_version = e.estimator_version;
  o.model_id = e.model_id;
  o.backend = e.backend;
  o.hardware_bucket = e.hardware_bucket;
  o.stage_index = e.stage_index;
  o.num_stages = e.num_stages;
  o.layer_range_start = e.layer_range_start;
  o.layer_range_end = e.layer_range_end;
  o.recommended_bytes = e.recommended_bytes;
  o.observed_peak_bytes = peak;
  restate(o);
  o.samples = 1;
  o.last_observed_unix_s = now_secs;
  o.memory_high_water = m;
  return o;
}

void AppleMetalCalibrationLedger::observe(AppleMetalCalibrationObservation o) {
  auto it = observations_.find(o.key);
  if (it != observations_.end()) {
    auto& cur = it->second;
    cur.samples = sat_add(cur.samples, 1);
    cur.last_observed_unix_s = std::max(cur.last_observed_unix_s, o.last_observed_unix_s);
    cur.recommended_bytes = o.recommended_bytes;
    cur.observed_peak_bytes = std::max(cur.observed_peak_bytes, o.observed_peak_bytes);
    restate(cur);
    cur.memory_high_water = o.memory_high_water;
    cur.estimator_version = std::move(o.estimator_version);
    cur.hardware_bucket = std::move(o.hardware_bucket);
    return;
  }
  if (o.samples == 0) o.samples = 1;
  std::string key = o.key;
  observations_.emplace(std::move(key), std::move(o));
  enforce_bound();
}

void AppleMetalCalibrationLedger::merge_stored(Map stored) {
  for (auto& [key, s] : stored) {
    auto it = observations_.find(key);
    if (it == observations_.end()) {
      observations_.emplace(key, std::move(s));
      continue;
    }
    auto& live = it->second;
    live.samples = sat_add(live.samples, s.samples);
    live.last_observed_unix_s = std::max(live.last_observed_unix_s, s.last_observed_unix_s);
    live.observed_peak_bytes = std::max(live.observed_peak_bytes, s.observed_peak_bytes);
    restate(live);
  }
  enforce_bound();
}

void AppleMetalCalibrationLedger::enforce_bound() {
  while (observations_.size() > kMaxObservations) {
    // Map order is key order, so the first minimum is the smallest key.
    auto victim = std::min_element(
        observations_.begin(), observations_.end(), [](const auto& a, const auto& b) {
          return a.second.last_observed_unix_s < b.second.last_observed_unix_s;
        });
    observations_.erase(victim);
  }
}

AppleMetalCalibrationSummary AppleMetalCalibrationLedger::summary() const {
  AppleMetalCalibrationSummary s;
  std::set<std::string> versions, buckets;
  for (const auto& [key, o] : observations_) {
    s.observations = sat_add(s.observations, o.samples);
    switch (o.status) {
      case AppleMetalCalibrationStatus::kUnderEstimated:
        ++s.under_estimated;
        s.max_under_estimate_bps = std::max(s.max_under_estimate_bps, o.error_bps);
        break;
      case AppleMetalCalibrationStatus::kOverEstimated:
        ++s.over_estimated;
        break;
      case AppleMetalCalibrationStatus::kWithinBand:
        ++s.within_band;
        break;
    }
    versions.insert(o.estimator_version);
    if (o.hardware_bucket) buckets.insert(*o.hardware_bucket);
  }
  s.surfaces = observations_.size();
  s.estimator_versions.assign(versions.begin(), versions.end());
  s.hardware_buckets.assign(buckets.begin(), buckets.end());
  return s;
}

std::vector<uint8_t> AppleMetalCalibrationLedger::to_bytes() const {
  File f{observations_};
  std::string text = wire::to_json(f);
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::expected<AppleMetalCalibrationLedger::Map, wire::Error> AppleMetalCalibrationLedger::parse(
    std::span<const uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto f = wire::from_json<File>(text);
  if (!f) return std::unexpected(std::move(f.error()));
  return std::move(f->observations);
}

boost::asio::awaitable<
    std::expected<std::optional<AppleMetalCalibrationLedger::Map>, RegistryReadError>>
read_apple_metal_calibration(store::Store& store, RegistryReadGate& gate, uint64_t now_secs) {
  co_return co_await read_registry<AppleMetalCalibrationLedger::Map>(
      std::string(kAppleMetalCalibrationRegistry), std::string(kAppleMetalCalibrationUri), gate,
      now_secs, store,
      [](std::span<const uint8_t> b)
          -> std::expected<AppleMetalCalibrationLedger::Map, ParseFailure> {
        auto parsed = AppleMetalCalibrationLedger::parse(b);
        if (!parsed) return std::unexpected(ParseFailure::of(parsed.error()));
        return std::move(*parsed);
      });
}

}  // namespace quorvane::coordinator

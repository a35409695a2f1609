#include "coordinator/placement/apple_metal_admission.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <vector>

#include "models/param_count.h"

namespace quorvane::coordinator::placement {

namespace {

std::string_view backend_name(HardwareProfile::Backend b) {
  switch (b) {
    case HardwareProfile::Backend::kCpu:
      return "cpu";
    case HardwareProfile::Backend::kAppleMetal:
      return "apple_metal";
    case HardwareProfile::Backend::kCuda:
      return "cuda";
  }
  return "unknown";
}

// The shortest decimal that reads back as the same float, never in exponent form.
std::string shortest_fixed(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

std::optional<std::string> hardware_bucket(const HardwareProfile& p) {
  std::vector<std::string> parts{std::string(backend_name(p.backend))};
  constexpr uint64_t kGiB = 1ull << 30;
  if (p.total_memory_bytes && *p.total_memory_bytes != 0) {
    parts.push_back(fmt::format("total_{}gib", *p.total_memory_bytes / kGiB));
  }
  if (p.usable_memory_bytes && *p.usable_memory_bytes != 0) {
    parts.push_back(fmt::format("usable_{}gib", *p.usable_memory_bytes / kGiB));
  }
  if (p.memory_bandwidth_gbps && *p.memory_bandwidth_gbps > 0) {
    parts.push_back("bw_" + shortest_fixed(*p.memory_bandwidth_gbps) + "gbps");
  }
  if (p.compute_tflops && *p.compute_tflops > 0) {
    parts.push_back(fmt::format("compute_{:.1f}tflops", *p.compute_tflops));
  }
  if (parts.size() < 2) return std::nullopt;
  std::string out = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) out += "+" + parts[i];
  return out;
}

AppleMetalAdmissionEstimate AppleMetalStageEstimate::admission() const {
  return AppleMetalAdmissionEstimate{estimator_version, model_id,          backend,
                                     hardware_bucket,   recommended_bytes, stage_index,
                                     num_stages,        layer_range_start, layer_range_end};
}

AppleMetalStageEstimate estimate_apple_metal_stage_admission(
    const protocol::ModelRef& model, uint32_t stage_index, uint32_t num_stages, uint32_t first,
    uint32_t last, const std::optional<HardwareProfile>& profile,
    const std::function<uint64_t(StageRange)>& range_bytes) {
  AppleMetalStageEstimate e;
  if (profile) {
    e.total_memory_bytes = profile->total_memory_bytes;
    e.usable_memory_bytes = profile->usable_memory_bytes;
    e.backend = backend_name(profile->backend);
    e.hardware_bucket = hardware_bucket(*profile);
  } else {
    e.backend = "unknown";
  }
  e.model_id = !model.arch_hash.empty() ? model.arch_hash
               : !model.weights_hash.empty()
                   ? model.weights_hash
                   : fmt::format("blocks{}_hidden{}", model.num_blocks, model.hidden_dim);
  const std::vector<uint64_t> params = models::block_param_counts(model);
  uint64_t count = 0;
  for (uint32_t b = first; b < last && b < params.size(); ++b) count = sat_add(count, params[b]);
  e.weight_bytes = count >= (uint64_t{1} << 62) ? std::numeric_limits<uint64_t>::max() : count * 4;
  e.recommended_bytes = range_bytes ? range_bytes(StageRange{first, last}) : 0;
  const auto diff = static_cast<long double>(e.recommended_bytes) - e.weight_bytes;
  e.recommended_minus_weight =
      diff > static_cast<long double>(std::numeric_limits<int64_t>::max())
          ? std::numeric_limits<int64_t>::max()
      : diff < static_cast<long double>(std::numeric_limits<int64_t>::min())
          ? std::numeric_limits<int64_t>::min()
          : static_cast<int64_t>(diff);
  e.stage_index = stage_index;
  e.num_stages = num_stages;
  e.layer_range_start = first;
  e.layer_range_end = last;
  if (e.usable_memory_bytes) e.fits_usable_memory = e.recommended_bytes <= *e.usable_memory_bytes;
  return e;
}

}  // namespace quorvane::coordinator::placement

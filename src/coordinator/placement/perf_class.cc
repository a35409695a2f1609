#include "coordinator/placement/perf_class.h"

#include <array>

namespace quorvane::coordinator::placement {

PerfClass perf_class_of(const protocol::ComputeDomain& d) {
  if (std::holds_alternative<protocol::ComputeDomainMac>(d)) return PerfClass::kMac;
  if (std::holds_alternative<protocol::ComputeDomainHopper>(d)) return PerfClass::kHopper;
  return PerfClass::kBlackwellNvl;
}

double perf_class_speed(PerfClass c) {
  switch (c) {
    case PerfClass::kMac:
      return 1.0;
    case PerfClass::kHopper:
      return 8.0;
    case PerfClass::kBlackwellNvl:
      return 20.0;
  }
  return 1.0;
}

std::expected<std::vector<Candidate>, PartitionError> select_perf_class_bucket(
    std::span<const Candidate> candidates, uint32_t needed) {
  std::array<std::vector<Candidate>, 3> buckets;
  for (const Candidate& c : candidates) {
    buckets[static_cast<size_t>(perf_class_of(c.node->offer.domain))].push_back(c);
  }
  constexpr std::array<PerfClass, 3> kFastestFirst = {PerfClass::kBlackwellNvl, PerfClass::kHopper,
                                                      PerfClass::kMac};
  for (PerfClass c : kFastestFirst) {
    auto& b = buckets[static_cast<size_t>(c)];
    if (b.size() >= needed) return std::move(b);
  }
  std::vector<Candidate> mix;
  double fastest = 0.0;
  for (PerfClass c : kFastestFirst) {
    const auto& b = buckets[static_cast<size_t>(c)];
    if (b.empty()) continue;
    const double speed = perf_class_speed(c);
    if (fastest == 0.0) fastest = speed;
    if (fastest / speed > 3.0) break;
    mix.insert(mix.end(), b.begin(), b.end());
    if (mix.size() >= needed) return mix;
  }
  return std::unexpected(PartitionError(PerfClassMismatch{needed}));
}

}  // namespace quorvane::coordinator::placement

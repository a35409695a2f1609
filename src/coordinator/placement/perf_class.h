// Performance classes: a pipeline runs at its slowest stage's speed, so
// placement keeps one pipeline within one class, or a mix of classes whose
// speeds differ by at most 3×.
//
//   auto narrowed = select_perf_class_bucket(candidates, P * R);
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "coordinator/placement/job_spec.h"
#include "coordinator/placement/partition_error.h"
#include "protocol/vocab.h"

namespace quorvane::coordinator::placement {

// Ordered slowest to fastest.
enum class PerfClass : uint8_t { kMac, kHopper, kBlackwellNvl };

PerfClass perf_class_of(const protocol::ComputeDomain& d);
// Relative speed: Mac 1, Hopper 8, BlackwellNvl 20.
double perf_class_speed(PerfClass c);

// The candidates of the fastest class that alone has `needed` nodes (the
// whole class); else whole classes from the fastest down while within 3× of
// the fastest, until `needed` are gathered; else PerfClassMismatch.
std::expected<std::vector<Candidate>, PartitionError> select_perf_class_bucket(
    std::span<const Candidate> candidates, uint32_t needed);

}  // namespace quorvane::coordinator::placement

// Lane validation: the kernels a job needs against the kernels governance
// has blessed. Common building blocks always pass; any other kernel must be
// blessed unless the job runs on the open research lane.
//
//   if (auto v = validate_lane(job, blessed); !v) refuse(v.error().message());
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>

#include "coordinator/placement/job_spec.h"

namespace quorvane::coordinator::placement {

struct LaneViolation {
  enum class Kind : uint8_t { kUnblessedKernel, kPrivateNeedsBlessed };
  Kind kind = Kind::kUnblessedKernel;
  std::string kernel;

  std::string message() const;
};

// Node eligibility verdicts used by admission.
enum class Eligibility : uint8_t {
  kEligible,
  kBelowMinTrust,
  kBelowBandwidthFloor,
  kNotStaked,
  kNotAttested,
  kNoCapacity,
  kNotRegistered,
};

bool is_builtin_kernel(std::string_view kernel);

// The first required kernel that is neither built in nor blessed decides:
// PrivateNeedsBlessed for a private or hardware-trust job, UnblessedKernel
// for a restricted one, success on the open research lane.
std::expected<void, LaneViolation> validate_lane(const JobSpec& job,
                                                 const std::set<std::string, std::less<>>& blessed);

}  // namespace quorvane::coordinator::placement

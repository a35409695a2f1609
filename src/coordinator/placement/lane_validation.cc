#include "coordinator/placement/lane_validation.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace quorvane::coordinator::placement {

namespace {
constexpr std::array<std::string_view, 14> kBuiltinKernels = {"mla",
                                                              "gelu",
                                                              "silu",
                                                              "rope",
                                                              "matmul",
                                                              "softmax",
                                                              "rms_norm",
                                                              "embedding",
                                                              "layer_norm",
                                                              "moe_router",
                                                              "causal_conv1d",
                                                              "attention_sink",
                                                              "sliding_window",
                                                              "gated_delta_rule"};
}  // namespace

bool is_builtin_kernel(std::string_view kernel) {
  return std::find(kBuiltinKernels.begin(), kBuiltinKernels.end(), kernel) != kBuiltinKernels.end();
}

std::string LaneViolation::message() const {
  if (kind == Kind::kUnblessedKernel) {
    return fmt::format(
        "required kernel `{}` is unblessed — only the open research lane (public data, low trust) "
        "may run it (§9.2)",
        kernel);
  }
  return fmt::format(
      "private/hardware job requires every required kernel blessed, but `{}` is not — promote it "
      "(§17 parity gate → governance bless) first (§9.2)",
      kernel);
}

std::expected<void, LaneViolation> validate_lane(
    const JobSpec& job, const std::set<std::string, std::less<>>& blessed) {
  for (const std::string& k : job.model.required_kernels) {
    if (is_builtin_kernel(k) || blessed.contains(k)) continue;
    if (job.min_trust == protocol::TrustLevel::kHardware || job.is_private) {
      return std::unexpected(LaneViolation{LaneViolation::Kind::kPrivateNeedsBlessed, k});
    }
    if (job.restricted) {
      return std::unexpected(LaneViolation{LaneViolation::Kind::kUnblessedKernel, k});
    }
    return {};
  }
  return {};
}

}  // namespace quorvane::coordinator::placement

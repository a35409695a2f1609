#include "coordinator/registry/rollout_status.h"

#include <fmt/format.h>

namespace quorvane::coordinator {

namespace {
__extension__ typedef unsigned __int128 U128;
}  // namespace

RolloutStatus RolloutStatus::compute(const std::set<std::string>& blessed,
                                     const std::map<std::string, uint64_t>& live) {
  RolloutStatus r;
  r.blessed_count = blessed.size();
  r.distinct_live_binaries = live.size();
  U128 total = 0, conforming = 0;
  for (const auto& [hash, count] : live) {
    total += count;
    if (blessed.contains(hash)) conforming += count;
  }
  r.conforming_nodes = static_cast<uint64_t>(conforming);
  r.nonconforming_nodes = static_cast<uint64_t>(total - conforming);
  if (total == 0) {
    r.phase = RolloutPhase::kEmpty;
    return r;
  }
  r.conforming_bps = static_cast<uint32_t>(conforming * 10000 / total);
  r.phase = conforming == total && live.size() <= 1 ? RolloutPhase::kConverged
                                                    : RolloutPhase::kInProgress;
  return r;
}

std::string RolloutStatus::to_json() const {
  static constexpr const char* kPhase[] = {"empty", "converged", "in_progress"};
  return fmt::format(
      "{{\"phase\":\"{}\",\"blessed_count\":{},\"distinct_live_binaries\":{},"
      "\"conforming_nodes\":{},\"nonconforming_nodes\":{},\"conforming_bps\":{}}}",
      kPhase[static_cast<int>(phase)], blessed_count, distinct_live_binaries, conforming_nodes,
      nonconforming_nodes, conforming_bps);
}

}  // namespace quorvane::coordinator

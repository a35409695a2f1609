// RolloutStatus: how far the live fleet has converged on blessed node
// binaries, computed for the fleet summary from the blessed binary hashes and
// the count of live nodes per attested binary hash.
//
//   auto r = RolloutStatus::compute(blessed, live);   // e.g. 2 of 3 conforming: 6666 bps
//   json["rollout"] = r.to_json();
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace quorvane::coordinator {

enum class RolloutPhase : uint8_t { kEmpty, kConverged, kInProgress };

struct RolloutStatus {
  uint64_t blessed_count = 0;
  uint64_t distinct_live_binaries = 0;
  uint64_t conforming_nodes = 0;
  uint64_t nonconforming_nodes = 0;
  uint32_t conforming_bps = 0;
  RolloutPhase phase = RolloutPhase::kEmpty;

  static RolloutStatus compute(const std::set<std::string>& blessed,
                               const std::map<std::string, uint64_t>& live);
  // The fleet summary's "rollout" object, keys in order.
  std::string to_json() const;
  bool operator==(const RolloutStatus&) const = default;
};

}  // namespace quorvane::coordinator

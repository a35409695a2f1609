#include "coordinator/placement/announced.h"

#include <algorithm>

namespace quorvane::coordinator::placement {

size_t keep_announced(std::vector<protocol::Blake3Digest>& digests) {
  const size_t before = digests.size();
  std::vector<protocol::Blake3Digest> kept;
  kept.reserve(std::min(before, kMaxAnnouncedModels));
  for (const auto& d : digests) {
    if (kept.size() == kMaxAnnouncedModels) break;
    if (std::find(kept.begin(), kept.end(), d) == kept.end()) kept.push_back(d);
  }
  const size_t dropped = before - kept.size();
  if (dropped > 0) {
    kept.shrink_to_fit();
    digests = std::move(kept);
  }
  return dropped;
}

}  // namespace quorvane::coordinator::placement

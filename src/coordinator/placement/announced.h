// Trimming the built models a node announces when it joins: the first
// occurrence of each digest, in order, at most 64 in all. The registry takes
// it as its keep-announced hook (Registry::set_keep_announced).
#pragma once

#include <cstddef>
#include <vector>

#include "protocol/save_identity.h"

namespace quorvane::coordinator::placement {

inline constexpr size_t kMaxAnnouncedModels = 64;

// Changes `digests` in place; returns how many entries it dropped.
size_t keep_announced(std::vector<protocol::Blake3Digest>& digests);

}  // namespace quorvane::coordinator::placement

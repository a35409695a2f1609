#include "coordinator/state/ttl_map.h"

namespace quorvane::coordinator::internal {

uint64_t fresh_hash_seed() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace quorvane::coordinator::internal

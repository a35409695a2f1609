#include "node/replica/replica_error.h"

#include <fmt/format.h>

namespace quorvane::replica {

std::string ReplicaSyncError::message() const {
  if (kind == Kind::kMismatch) {
    return fmt::format("indices/values length mismatch: {} vs {}", first, second);
  }
  return fmt::format("invalid reducer state length: {} is not a multiple of {}", first, second);
}

std::string ReplicaSyncError::debug() const {
  if (kind == Kind::kMismatch) {
    return fmt::format("Mismatch {{ indices: {}, values: {} }}", first, second);
  }
  return fmt::format("InvalidStateLength {{ len: {}, record_len: {} }}", first, second);
}

}  // namespace quorvane::replica

#include "protocol/checkpoint_policy.h"

namespace quorvane::protocol {

CheckpointPolicy CheckpointPolicy::without_tokens() const {
  CheckpointPolicy p = *this;
  p.gateway_token.reset();
  p.chunk_token.reset();
  return p;
}

}  // namespace quorvane::protocol

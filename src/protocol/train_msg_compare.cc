// Comparing two TrainMsg values: the equality of all 83 payloads, made once
// here rather than in every unit that compares messages.
#include "protocol/train_msg.h"

namespace quorvane::protocol {

bool TrainMsg::operator==(const TrainMsg& o) const {
  return static_cast<const variant&>(*this) == static_cast<const variant&>(o);
}

}  // namespace quorvane::protocol

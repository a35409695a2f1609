// Copying a TrainMsg: the copies of all 83 payloads, made once here rather
// than in every unit that copies a message.
#include "protocol/train_msg.h"

namespace quorvane::protocol {

TrainMsg::TrainMsg(const TrainMsg&) = default;

// A copy, then a move: the variant's own copy assignment would instantiate
// every payload's copy a second time.
TrainMsg& TrainMsg::operator=(const TrainMsg& o) {
  if (this != &o) *this = TrainMsg(o);
  return *this;
}

}  // namespace quorvane::protocol

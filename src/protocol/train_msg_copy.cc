// Copying a TrainMsg: the copies of all 83 payloads, made once here rather
// than in every unit that copies a message.
#include "protocol/train_msg.h"

namespace quorvane::protocol {

TrainMsg::TrainMsg(const TrainMsg&) = default;
TrainMsg& TrainMsg::operator=(const TrainMsg&) = default;

}  // namespace quorvane::protocol

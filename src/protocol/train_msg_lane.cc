#include "protocol/train_msg_lane.h"

#include "protocol/train_msg.h"

namespace quorvane::protocol {

TrainMsgLane lane_of(const TrainMsg& m) { return lane_of_tag(m.index()); }

}  // namespace quorvane::protocol

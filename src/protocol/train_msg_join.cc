// The envelope's codec rows for tags 0-1: join offer and heartbeat
// (see train_msg_ops.h).
#include "protocol/train_msg_ops.h"

namespace quorvane::protocol::internal {

namespace {
constexpr auto kRows = make_rows<0, 2>();
}  // namespace

const TrainMsgPlane kJoinPlane{0, 2, kRows.data()};

}  // namespace quorvane::protocol::internal

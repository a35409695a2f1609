// The envelope's codec rows for tags 0-2: join offer, heartbeat, mesh assignment
// (see train_msg_ops.h).
#include "protocol/train_msg_ops.h"

namespace quorvane::protocol::internal {

namespace {
constexpr auto kRows = make_rows<0, 3>();
}  // namespace

const TrainMsgPlane kJoinPlane{0, 3, kRows.data()};

}  // namespace quorvane::protocol::internal

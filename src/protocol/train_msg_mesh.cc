// The envelope's codec rows for tag 2: mesh assignment
// (see train_msg_ops.h).
#include "protocol/train_msg_ops.h"

namespace quorvane::protocol::internal {

namespace {
constexpr auto kRows = make_rows<2, 3>();
}  // namespace

const TrainMsgPlane kMeshPlane{2, 3, kRows.data()};

}  // namespace quorvane::protocol::internal

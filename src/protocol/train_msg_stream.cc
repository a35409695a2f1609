// The envelope's codec rows for tags 50-66: train streams, metrics, publishing
// (see train_msg_ops.h).
#include "protocol/train_msg_ops.h"

namespace quorvane::protocol::internal {

namespace {
constexpr auto kRows = make_rows<50, 67>();
}  // namespace

const TrainMsgPlane kStreamPlane{50, 67, kRows.data()};

}  // namespace quorvane::protocol::internal

// The envelope's codec rows for tags 67-82: later control and refusals
// (see train_msg_ops.h).
#include "protocol/train_msg_ops.h"

namespace quorvane::protocol::internal {

namespace {
constexpr auto kRows = make_rows<67, 83>();
}  // namespace

const TrainMsgPlane kLatePlane{67, 83, kRows.data()};

}  // namespace quorvane::protocol::internal

// The envelope's codec rows for tags 44-49: session close and primitives
// (see train_msg_ops.h).
#include "protocol/train_msg_ops.h"

namespace quorvane::protocol::internal {

namespace {
constexpr auto kRows = make_rows<44, 50>();
}  // namespace

const TrainMsgPlane kPrimitivePlane{44, 50, kRows.data()};

}  // namespace quorvane::protocol::internal

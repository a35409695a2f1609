// The envelope's codec rows for tags 11-26: stage hand-off, stops, draining, refusals, checks
// (see train_msg_ops.h).
#include "protocol/train_msg_ops.h"

namespace quorvane::protocol::internal {

namespace {
constexpr auto kRows = make_rows<11, 27>();
}  // namespace

const TrainMsgPlane kControlPlane{11, 27, kRows.data()};

}  // namespace quorvane::protocol::internal

// The envelope's codec rows for tags 3-5: assignment answers, slot refusals, session hand-shake
// (see train_msg_ops.h).
#include "protocol/train_msg_ops.h"

namespace quorvane::protocol::internal {

namespace {
constexpr auto kRows = make_rows<3, 6>();
}  // namespace

const TrainMsgPlane kAssignPlane{3, 6, kRows.data()};

}  // namespace quorvane::protocol::internal

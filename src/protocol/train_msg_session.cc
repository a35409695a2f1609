// The envelope's codec rows for tags 39-43: client hello and sessions
// (see train_msg_ops.h).
#include "protocol/train_msg_ops.h"

namespace quorvane::protocol::internal {

namespace {
constexpr auto kRows = make_rows<39, 44>();
}  // namespace

const TrainMsgPlane kSessionPlane{39, 44, kRows.data()};

}  // namespace quorvane::protocol::internal

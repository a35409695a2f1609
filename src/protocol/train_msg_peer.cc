// The envelope's codec rows for tags 6-10: tensors and routes between peers
// (see train_msg_ops.h).
#include "protocol/train_msg_ops.h"

namespace quorvane::protocol::internal {

namespace {
constexpr auto kRows = make_rows<6, 11>();
}  // namespace

const TrainMsgPlane kPeerPlane{6, 11, kRows.data()};

}  // namespace quorvane::protocol::internal

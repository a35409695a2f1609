// The envelope's codec rows for tags 27-38: inference, adapters, held models
// (see train_msg_ops.h).
#include "protocol/train_msg_ops.h"

namespace quorvane::protocol::internal {

namespace {
constexpr auto kRows = make_rows<27, 39>();
}  // namespace

const TrainMsgPlane kServingPlane{27, 39, kRows.data()};

}  // namespace quorvane::protocol::internal

#include "protocol/train_msg_router.h"

namespace quorvane::protocol {

bool TrainMsgRouter::dispatch(TrainMsg& m) const {
  if (const Fallback& h = handlers_[m.index()]) {
    h(m);
    return true;
  }
  if (otherwise_) {
    otherwise_(m);
    return true;
  }
  return false;
}

}  // namespace quorvane::protocol

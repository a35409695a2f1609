// The coordinator's outgoing queues of one connection, over TrainMsg: the
// transport's NodeTx, whose lane per variant comes from the envelope's one
// lane table (through transport::LinkTraits<TrainMsg>).
//
//   auto [tx, outbound] = NodeTx::bounded(link->executor());   // 256 / 2048 frames
//   if (auto r = tx.try_send(msg); !r) report(r.error().reason, std::move(r.error().msg));
//   co_spawn(link->executor(), transport::write_loop(link, std::move(outbound), meter), detached);
#pragma once

#include "protocol/train_msg.h"
#include "protocol/train_msg_lane.h"
#include "transport/outbound.h"

namespace quorvane::coordinator {

using NodeTx = transport::NodeTx<protocol::TrainMsg>;
using WeakNodeTx = transport::WeakNodeTx<protocol::TrainMsg>;
using transport::NodeOutbound;
using transport::SendRefusal;
using TrainRefused = transport::Refused<protocol::TrainMsg>;

// Whether a frame of this message goes on the bulk lane.
inline bool is_bulk(const protocol::TrainMsg& m) {
  return protocol::lane_of(m) == protocol::TrainMsgLane::kBulk;
}

}  // namespace quorvane::coordinator

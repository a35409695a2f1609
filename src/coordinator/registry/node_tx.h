// The coordinator's outgoing queues of one connection, over TrainMsg: the
// transport's NodeTx with the envelope's lane table plugged in. Include this
// header (not transport/outbound.h alone) wherever a NodeTx of TrainMsg is
// used, so every user sees the same lane, meter class and chunk rule.
//
//   auto [tx, outbound] = NodeTx::bounded(link->executor());   // 256 / 2048 frames
//   if (auto r = tx.try_send(msg); !r) report(r.error().reason, std::move(r.error().msg));
//   co_spawn(link->executor(), transport::write_loop(link, std::move(outbound), meter), detached);
#pragma once

#include <variant>

#include "protocol/train_msg.h"
#include "protocol/train_msg_lane.h"
#include "transport/outbound.h"

namespace quorvane::transport {

template <>
struct LinkTraits<protocol::TrainMsg> : DefaultLinkTraits<protocol::TrainMsg> {
  static std::string_view tag_name(const protocol::TrainMsg& m) { return m.tag(); }
  static Lane lane(const protocol::TrainMsg& m) {
    return protocol::lane_of(m) == protocol::TrainMsgLane::kBulk ? Lane::kBulk : Lane::kControl;
  }
  static RelayClass relay_class(const protocol::TrainMsg& m) {
    switch (m.index()) {
      case protocol::msg::Microbatch::kTag:
        return RelayClass::kMicrobatch;
      case protocol::msg::Gradient::kTag:
        return RelayClass::kGradient;
      case protocol::msg::InferActivation::kTag:
      case protocol::msg::InferActivationBatch::kTag:
        return RelayClass::kInferActivation;
      case protocol::msg::InferToken::kTag:
      case protocol::msg::InferTokenBatch::kTag:
        return RelayClass::kInferToken;
      default:
        return RelayClass::kOther;
    }
  }
  // Writing a tokenizer chunk that carries no refusal ends the connection's
  // in-flight chunk.
  static bool releases_chunk_flag(const protocol::TrainMsg& m) {
    auto* c = std::get_if<protocol::msg::BaseTokenizerChunk>(&m);
    return c != nullptr && !c->payload.refusal;
  }
};

}  // namespace quorvane::transport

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

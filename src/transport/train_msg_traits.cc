#include <variant>

#include "protocol/train_msg.h"
#include "protocol/train_msg_lane.h"
#include "transport/link_message.h"

namespace quorvane::transport {

using protocol::TrainMsg;
namespace msg = protocol::msg;

std::string_view LinkTraits<TrainMsg>::tag_name(const TrainMsg& m) { return m.tag(); }

Lane LinkTraits<TrainMsg>::lane(const TrainMsg& m) {
  return protocol::lane_of(m) == protocol::TrainMsgLane::kBulk ? Lane::kBulk : Lane::kControl;
}

RelayClass LinkTraits<TrainMsg>::relay_class(const TrainMsg& m) {
  switch (m.index()) {
    case msg::Microbatch::kTag:
      return RelayClass::kMicrobatch;
    case msg::Gradient::kTag:
      return RelayClass::kGradient;
    case msg::InferActivation::kTag:
    case msg::InferActivationBatch::kTag:
      return RelayClass::kInferActivation;
    case msg::InferToken::kTag:
    case msg::InferTokenBatch::kTag:
      return RelayClass::kInferToken;
    default:
      return RelayClass::kOther;
  }
}

bool LinkTraits<TrainMsg>::releases_chunk_flag(const TrainMsg& m) {
  auto* c = std::get_if<msg::BaseTokenizerChunk>(&m);
  return c != nullptr && !c->payload.refusal;
}

}  // namespace quorvane::transport

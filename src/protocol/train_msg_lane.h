// Which of a coordinator connection's two outgoing lanes each TrainMsg
// variant travels on: tensor traffic on the bulk lane, everything else
// (assignments, stops, acknowledgements, refusals) on the control lane. The
// lane follows the variant alone, never the frame's size or how full a lane is.
//
//   lane_of(msg::Microbatch{});   // TrainMsgLane::kBulk
//   lane_of_tag(12);              // TrainMsgLane::kControl ("job_stop")
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/message_tags.h"

namespace quorvane::protocol {

struct TrainMsg;

enum class TrainMsgLane : uint8_t { kControl, kBulk };

namespace internal {
constexpr std::array<TrainMsgLane, kTrainMsgVariantCount> train_msg_lanes() {
  std::array<TrainMsgLane, kTrainMsgVariantCount> lanes{};
  // microbatch, gradient, replica_sync, tie_weight, infer_activation,
  // infer_activation_batch, infer_token, infer_token_batch, primitive_batch,
  // train_stream_batch, primitive_working.
  for (size_t tag : {6, 7, 8, 9, 29, 30, 31, 32, 46, 51, 69}) lanes[tag] = TrainMsgLane::kBulk;
  return lanes;
}
}  // namespace internal

// The lane of every variant, indexed by wire tag: the one table.
inline constexpr std::array<TrainMsgLane, kTrainMsgVariantCount> kTrainMsgLanes =
    internal::train_msg_lanes();

// The lane of a wire tag; a tag beyond the last variant counts as control.
constexpr TrainMsgLane lane_of_tag(size_t tag) {
  return tag < kTrainMsgLanes.size() ? kTrainMsgLanes[tag] : TrainMsgLane::kControl;
}

// The lane of a message, by its variant.
TrainMsgLane lane_of(const TrainMsg& m);

}  // namespace quorvane::protocol

// Relaying node frames through the coordinator when two nodes of a job have
// no direct path: one function per frame kind, all on the same checks (the
// frame's job, the sender's cell, the destination cell, departed holders, the
// registry) and the same never-waiting enqueue. Every drop is one WARN event;
// the sender is not told. Run under the coordinator's state lock.
//
//   RelayDrops drops;
//   Relay r{reg, drops};
//   bool queued = relay(r, map, sender, std::move(envelope));
//
// Tensor frames pass only from a node holding the stage the frame names as
// its source, and only to the adjacent stage its placement pairs it with.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "coordinator/registry/registry.h"
#include "coordinator/registry/stage_map.h"
#include "protocol/infer_messages.h"
#include "protocol/tensor_envelope.h"
#include "protocol/train_msg.h"

namespace quorvane::coordinator::placement {

// Relayed frames dropped because the destination lane was full, per lane.
struct RelayDrops {
  std::atomic<uint64_t> bulk{0};
  std::atomic<uint64_t> control{0};
};

// What a relay needs besides the job's map: the registry (destinations) and
// the drop counters.
struct Relay {
  Registry& reg;
  RelayDrops& drops;
};

// The direction an inference frame must travel.
enum class InferHop : uint8_t {
  kForward,   // dst = src + 1
  kFeedback,  // from the last stage (>= 1) back to stage 0
  kRelease,   // src >= 1, dst = src - 1
};

// try_send on the destination's lanes; a full lane counts a drop.
bool enqueue(Relay& r, const protocol::NodeId& dst, const NodeTx& tx, protocol::TrainMsg msg);

// Microbatch when src_stage < dst_stage, else Gradient, to (dst_stage, the
// sender's replica). The sender must hold a cell of src_stage and dst_stage
// must be src_stage ± 1.
bool relay(Relay& r, const StageMap& map, const protocol::NodeId& sender,
           protocol::TensorEnvelope env);
// To replica 0 of the last stage when from_stage is 0, else of stage 0. The
// sender must hold a cell of from_stage.
bool relay_tie_weight(Relay& r, const StageMap& map, const protocol::NodeId& sender,
                      protocol::TieWeightEnvelope env);
bool relay_replica_sync(Relay& r, const StageMap& map, const protocol::NodeId& sender,
                        protocol::ReplicaSyncEnvelope env);
bool relay_session_handshake(Relay& r, const StageMap& map, const protocol::NodeId& sender,
                             protocol::SessionHandshake hs);
bool relay_infer_activation(Relay& r, const StageMap& map, const protocol::NodeId& sender,
                            protocol::InferActivation f);
bool relay_infer_activation_batch(Relay& r, const StageMap& map, const protocol::NodeId& sender,
                                  protocol::InferActivationBatch f);
bool relay_infer_token(Relay& r, const StageMap& map, const protocol::NodeId& sender,
                       protocol::InferToken f);
bool relay_infer_token_batch(Relay& r, const StageMap& map, const protocol::NodeId& sender,
                             protocol::InferTokenBatch f);
// The shared core of the inference relays: `msg` goes to the sender's lane at
// dst_stage when the hop runs in its direction and the sender holds src_stage.
bool relay_infer_hop(Relay& r, const StageMap& map, const protocol::NodeId& sender,
                     uint32_t src_stage, uint32_t dst_stage, InferHop hop, std::string_view what,
                     protocol::TrainMsg msg);
// Fans a cancel out to one lane (every stage's slot of it) or, without a
// lane, to every slot; each node once. Returns how many it was queued to.
size_t relay_infer_cancel(Relay& r, const StageMap& map, const protocol::InferCancel& cancel,
                          std::optional<uint32_t> lane);

}  // namespace quorvane::coordinator::placement

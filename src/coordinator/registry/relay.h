// Relaying a frame between two nodes of a job that cannot reach each other:
// the sender must hold a cell of the job's StageMap, the destination cell
// must exist, its holder must not have departed and must be registered;
// then the frame goes on the holder's outgoing queue. Drops are logged with
// the relay's warning events and reported to the caller, never silent.
//
//   auto r = relay_on_map(reg, map, frame_job, sender, dst_stage, std::nullopt,
//                         RelayPath::kPipeline, std::move(frame));
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "coordinator/registry/registry.h"
#include "coordinator/registry/stage_map.h"

namespace quorvane::coordinator {

enum class RelayPath : uint8_t { kPipeline, kReplicaSync, kSessionHandshake };

enum class RelayResult : uint8_t {
  kQueued,
  kJobMismatch,     // the frame names another job
  kSenderNotInMap,  // the sender holds no cell of the job
  kUnknownCell,     // the destination cell lies outside the map
  kDeparted,        // the destination holder has departed
  kNotInRegistry,   // the destination holder is not registered
  kFull,            // the destination's lane is full (back-pressure)
  kClosed,          // the destination's connection is gone
};

// Relays `frame` from `sender` to the holder of (dst_stage, lane), the lane
// being `dst_replica` when given, else the sender's own replica lane.
RelayResult relay_on_map(Registry& reg, const StageMap& map, const protocol::JobId& frame_job,
                         const protocol::NodeId& sender, uint32_t dst_stage,
                         std::optional<uint32_t> dst_replica, RelayPath path,
                         protocol::TrainMsg frame);

// The two hops addressed by node rather than by cell: a tied-weight partner
// and the next inference hop (`what`: "activation", "activation batch",
// "token", "token batch" or "eos release").
enum class NodeHop : uint8_t { kTieWeight, kInfer };
RelayResult relay_to_node(Registry& reg, const protocol::NodeId& dst, NodeHop hop,
                          std::string_view what, protocol::TrainMsg frame);

}  // namespace quorvane::coordinator

#include "coordinator/registry/relay.h"

#include <spdlog/spdlog.h>

#include "coordinator/registry/registry_log.h"

namespace quorvane::coordinator {

namespace {

RelayResult send_to(const RegisteredNode& n, protocol::TrainMsg frame) {
  auto r = n.tx.try_send(std::move(frame));
  if (r) return RelayResult::kQueued;
  return r.error().reason == SendRefusal::kFull ? RelayResult::kFull : RelayResult::kClosed;
}

}  // namespace

RelayResult relay_on_map(Registry& reg, const StageMap& map, const protocol::JobId& frame_job,
                         const protocol::NodeId& sender, uint32_t dst_stage,
                         std::optional<uint32_t> dst_replica, RelayPath path,
                         protocol::TrainMsg frame) {
  if (frame_job != map.job_id()) return RelayResult::kJobMismatch;
  auto from = map.sender_cell(sender);
  if (!from) return RelayResult::kSenderNotInMap;
  const uint32_t lane = dst_replica.value_or(from->replica);
  auto dst = map.holder(dst_stage, lane);
  if (!dst) {
    if (path == RelayPath::kReplicaSync) {
      registry_log().warn(
          "replica_sync relay: unknown dst (stage, replica) stage={} dst_replica={}", dst_stage,
          lane);
    } else if (path == RelayPath::kSessionHandshake) {
      registry_log().warn(
          "session_handshake relay: unknown dst (stage, replica) to_stage={} src_replica={}",
          dst_stage, from->replica);
    }
    return RelayResult::kUnknownCell;
  }
  const std::string node = dst->to_string();
  if (map.is_departed(*dst)) {
    switch (path) {
      case RelayPath::kPipeline:
        registry_log().warn("relay: dst is a departed holder — dropped node={}", node);
        break;
      case RelayPath::kReplicaSync:
        registry_log().warn("replica_sync relay: dst is a departed holder — dropped node={}", node);
        break;
      case RelayPath::kSessionHandshake:
        registry_log().warn("session_handshake relay: dst is a departed holder — dropped node={}",
                            node);
        break;
    }
    return RelayResult::kDeparted;
  }
  const RegisteredNode* n = reg.get(*dst);
  if (!n) {
    switch (path) {
      case RelayPath::kPipeline:
        registry_log().warn("relay: dst node not in registry node={}", node);
        break;
      case RelayPath::kReplicaSync:
        registry_log().warn("replica_sync relay: dst node not in registry node={}", node);
        break;
      case RelayPath::kSessionHandshake:
        registry_log().warn("session_handshake relay: dst node not in registry node={}", node);
        break;
    }
    return RelayResult::kNotInRegistry;
  }
  return send_to(*n, std::move(frame));
}

RelayResult relay_to_node(Registry& reg, const protocol::NodeId& dst, NodeHop hop,
                          std::string_view what, protocol::TrainMsg frame) {
  const RegisteredNode* n = reg.get(dst);
  if (!n) {
    if (hop == NodeHop::kTieWeight) {
      registry_log().warn("tie_weight relay: dst node not in registry node={}", dst.to_string());
    } else {
      registry_log().warn("infer relay: dst node not in registry node={} what={}", dst.to_string(),
                          what);
    }
    return RelayResult::kNotInRegistry;
  }
  return send_to(*n, std::move(frame));
}

}  // namespace quorvane::coordinator

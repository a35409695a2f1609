#include "node/dataplane/stage_role.h"

namespace quorvane::node {

StageKind stage_kind(uint32_t stage_index, uint32_t num_stages) {
  if (num_stages <= 1) return StageKind::kSolo;
  if (stage_index == 0) return StageKind::kFirst;
  if (stage_index + 1 == num_stages) return StageKind::kLast;
  return StageKind::kMiddle;
}

StageRole StageRole::from_assignment(const protocol::MeshAssign& a) {
  StageRole r;
  r.stage_index = a.stage.stage_index;
  r.replica_index = a.stage.replica_index;
  r.replica_peers = a.neighbors.replica_peers;
  if (!a.neighbors.next_stage.empty()) {
    r.next =
        NeighbourKeys{a.neighbors.next_stage[0].node_id, a.neighbors.next_stage[0].x25519_pubkey};
  }
  if (!a.neighbors.prev_stage.empty()) {
    r.prev =
        NeighbourKeys{a.neighbors.prev_stage[0].node_id, a.neighbors.prev_stage[0].x25519_pubkey};
  }
  r.kind = stage_kind(a.stage.stage_index, a.stage.num_stages);
  return r;
}

void set_loop_parked(HeartbeatState& hb, bool parked) {
  std::lock_guard g(hb.mu);
  if (hb.loop_parked && !parked) hb.progress = std::chrono::steady_clock::now();
  hb.loop_parked = parked;
}

}  // namespace quorvane::node

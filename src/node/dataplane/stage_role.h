// What the data plane reads of the stage driver's view of its stage: the
// role built from the assignment, and the shared heartbeat state's parked
// mark.
//
//   StageRole role = StageRole::from_assignment(assign);
//   if (role.next) send_to(role.next->node_id, ...);
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "node/transport/clock.h"
#include "protocol/mesh_assign.h"

namespace quorvane::node {

// The stage's place in its pipeline.
enum class StageKind : uint8_t { kSolo, kFirst, kLast, kMiddle };

struct NeighbourKeys {
  protocol::NodeId node_id{protocol::NodeId::from_bytes({})};
  std::array<uint8_t, 32> x25519_pubkey{};
};

struct StageRole {
  uint32_t stage_index = 0;
  uint32_t replica_index = 0;
  std::vector<protocol::ReplicaPeer> replica_peers;
  // Fault injection: send NaN replica values (switched on by the node session only).
  bool byzantine_nan = false;
  // The first entry of the assignment's next_stage / prev_stage list.
  std::optional<NeighbourKeys> next;
  std::optional<NeighbourKeys> prev;
  StageKind kind = StageKind::kSolo;

  static StageRole from_assignment(const protocol::MeshAssign& a);
};

// One-stage pipelines are Solo; otherwise stage 0 First, the last Last.
StageKind stage_kind(uint32_t stage_index, uint32_t num_stages);

// The part of the stage's heartbeat state the data plane touches.
struct HeartbeatState {
  std::mutex mu;
  bool loop_parked = false;
  MonoTime progress{};
};

// Stores the flag; clearing a set flag also restarts the progress clock.
void set_loop_parked(HeartbeatState& hb, bool parked);

}  // namespace quorvane::node

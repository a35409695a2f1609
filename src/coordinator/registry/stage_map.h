// StageMap: which node holds which pipeline cell of one running job, as the
// relay reads it. Cells are stage-major: the holder of stage s, replica r is
// at index s * replicas + r. `departed` names holders that left but may still
// sit in a cell; frames to them are dropped.
//
//   StageMap m = StageMap::new_2d(job, 3, 2, holders);
//   m.put_slot(1, 0, replacement);          // the old holder leaves `departed`
//   auto cell = m.sender_cell(sender);      // first cell the sender holds
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "coordinator/registry/placement_holds.h"
#include "protocol/ids.h"

namespace quorvane::coordinator {

struct StageCell {
  uint32_t stage = 0;
  uint32_t replica = 0;
  bool operator==(const StageCell&) const = default;
};

class StageMap {
 public:
  // `slots` holds stages x replicas holders, stage-major.
  static StageMap new_2d(const protocol::JobId& job, uint32_t stages, uint32_t replicas,
                         std::vector<protocol::NodeId> slots);

  // Gives the cell to `node` when it exists; its old holder leaves `departed`.
  void put_slot(uint32_t stage, uint32_t replica, const protocol::NodeId& node);
  // Appends one replica lane (one node per stage); returns its replica index.
  uint32_t add_replica_lane(const std::vector<protocol::NodeId>& lane);
  bool is_departed(const protocol::NodeId& node) const { return departed_.contains(node); }
  void mark_departed(const protocol::NodeId& node) { departed_.insert(node); }

  // The first cell the node holds (scanning from index 0), or nothing.
  std::optional<StageCell> sender_cell(const protocol::NodeId& node) const;
  // The holder of a cell, or nothing when the cell is outside the map.
  std::optional<protocol::NodeId> holder(uint32_t stage, uint32_t replica) const;
  bool names(const protocol::NodeId& node) const;

  const protocol::JobId& job_id() const { return job_id_; }
  uint32_t stages() const { return stages_; }
  uint32_t replicas() const { return replicas_; }
  const std::vector<protocol::NodeId>& slots() const { return slots_; }

 private:
  StageMap(const protocol::JobId& job) : job_id_(job) {}
  protocol::JobId job_id_;
  uint32_t stages_ = 0;
  uint32_t replicas_ = 0;
  std::vector<protocol::NodeId> slots_;
  std::unordered_set<protocol::NodeId, NodeIdHash> departed_;
};

}  // namespace quorvane::coordinator

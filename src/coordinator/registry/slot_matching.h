// The small decisions the pipeline partitioner delegates: how much memory a
// node offers a placement (`Room`, `NodeRoom`, stage holds), the order in
// which candidates are tried (node comparator and score, row keys, the warm
// test), the matching of stage rows to distinct nodes (`match_slots`), the
// post-pass that spreads reliable nodes over the stages, and the order of
// relay entries. Pure computation: byte arithmetic saturates at 0 and at the
// 64-bit maximum.
//
//   Room room{.serving_budgets_bound = infer};
//   order_candidates(cands, room, signals, preferred);
//   auto match = match_slots(order, row_candidates, cands.size(), compat, warm);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "coordinator/registry/placement_holds.h"
#include "coordinator/registry/registered_node.h"
#include "protocol/relay_map.h"

namespace quorvane::coordinator {

using ByteMap = std::unordered_map<protocol::NodeId, uint64_t, NodeIdHash>;
using NodeSet = std::unordered_set<protocol::NodeId, NodeIdHash>;

// The free-memory view of one placement attempt.
struct Room {
  ByteMap committed;
  std::optional<ByteMap> device_committed;
  std::optional<ByteMap> extra_committed;
  bool serving_budgets_bound = false;

  uint64_t total(const protocol::NodeId& id, const RegisteredNode& n) const;
  uint64_t rank(const protocol::NodeId& id, const RegisteredNode& n) const;
  // min(device, total) of the budgets less device commitments; the 64-bit
  // maximum when the node's device is not bounded for this placement.
  uint64_t device(const protocol::NodeId& id, const RegisteredNode& n) const;
};

// The placement's per-node reserve.
struct ReserveSettings {
  std::optional<NodeSet> reserve_set;
  uint64_t amount = 0;
  bool on = true;  // off when a Train placement's imported model is the model placed
};

struct NodeRoom {
  uint64_t total_bytes = 0;
  uint64_t device_bytes = UINT64_MAX;
  bool operator==(const NodeRoom&) const = default;
};
using Hold = NodeRoom;

// The room a node offers one stage. `has_footprint`: the node has an entry
// in the placement's serving-footprint map.
NodeRoom node_room(const protocol::NodeId& id, const RegisteredNode& n, bool has_footprint,
                   const Room& room, const ReserveSettings& reserve);

// The component-wise minimum of the rooms of stage s's R cells.
Hold stage_hold(size_t stage, size_t replicas, const std::vector<NodeRoom>& cell_rooms);

struct ProviderSignals {
  std::unordered_map<protocol::NodeId, double, NodeIdHash> blend_factors;
  std::unordered_map<protocol::NodeId, double, NodeIdHash> scale_factors;
  NodeSet demoted;
};

struct WarmStage {
  NodeSet holders;
  bool holders_only = false;
};

using Candidate = std::pair<protocol::NodeId, const RegisteredNode*>;

// Desktop or server, or a laptop on AC that keeps itself awake.
bool is_reliable(const protocol::TrainJoinOffer& offer);

// room fraction x scale x (0.5 + 0.5 x blend) x trust factor x uplink factor;
// `max_rank` is the largest Room::rank over the placement's candidates.
double node_score(const Candidate& c, const Room& room, const ProviderSignals& signals,
                  uint64_t max_rank);

// Stable-sorts candidates: not demoted, preferred, reliable, higher score,
// more room, smaller node id.
void order_candidates(std::vector<Candidate>& cands, const Room& room,
                      const ProviderSignals& signals, const NodeSet& preferred);

// What the warm test and the row key need of the partitioner.
struct WarmContext {
  const std::vector<WarmStage>* stages = nullptr;  // none: no warm information
  std::vector<std::vector<bool>> holder_fit;       // node by row
  std::vector<bool> has_sizer;                     // per node: a stage sizer for its backend
  std::vector<protocol::NodeId> ids;               // per node index

  bool row_requires_holder(size_t row) const;
  bool warm(size_t node, size_t row) const;
};

// (demoted, not warm for this row, warm for some other row); sort ascending.
std::tuple<bool, bool, bool> row_candidate_key(size_t node, size_t row, const WarmContext& warm,
                                               const ProviderSignals& signals);

// Matches every row of `order` to a distinct compatible node, or nothing.
// `candidates[r]` lists row r's nodes in preference order; `compat[i][r]`.
std::optional<std::vector<size_t>> match_slots(const std::vector<size_t>& order,
                                               const std::vector<std::vector<size_t>>& candidates,
                                               size_t node_count,
                                               const std::vector<std::vector<bool>>& compat,
                                               const WarmContext& warm);

// Swaps reliable nodes into stages that have none, keeping every stage's
// hold at or above its need. `grid` is stage-major (cell s*R+j).
void spread_reliable_anchors(std::vector<protocol::NodeId>& grid,
                             const std::vector<NodeRoom>& needs, size_t replicas,
                             const std::vector<bool>& fixed,
                             const std::function<NodeRoom(const protocol::NodeId&)>& room_of,
                             const std::function<bool(const protocol::NodeId&)>& reliable);

// Relay entry order: region (none first), relay URL, relay node id (none first).
bool relay_entry_less(const protocol::RelayEntry& a, const protocol::RelayEntry& b);

}  // namespace quorvane::coordinator

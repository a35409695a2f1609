// Registry: the coordinator's table of compute nodes. Admitted, connected
// nodes (with their outgoing queues), remembered records of nodes that left,
// and the short-lived bookkeeping placement needs: marks, ready stamps, hold
// status, claims, reservations, warm holds and update drains. It lives in the
// coordinator's locked interior: every operation runs under that lock, takes
// the time (whole Unix seconds) as an argument and never waits.
//
//   Registry reg(RegistrySettings{});
//   reg.admit(std::move(node));
//   if (reg.is_placeable(id, PlacementPurpose::general(), now)) ...
//   reg.broadcast(holders, protocol::TrainMsg{protocol::msg::JobStop{...}});
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "coordinator/registry/placement_holds.h"
#include "coordinator/registry/registered_node.h"
#include "protocol/primitive_call.h"
#include "protocol/train_msg.h"

namespace quorvane::coordinator {

struct RegistrySettings {
  uint64_t claim_ttl_secs = 30;   // claims and reservations; 0 counts as 1
  size_t map_capacity = 50000;    // 0 means 4096
  uint64_t warm_hold_secs = 600;  // 0 turns warm holds off
};

// Outcome of `start_update_drain`.
struct DrainStart {
  enum class Kind : uint8_t { kStarted, kNotRegistered, kBudgetSpent };
  Kind kind = Kind::kStarted;
  uint64_t since = 0;  // kStarted
};

// Outcome of `end_update_drain`.
enum class DrainEnd : uint8_t { kNotDraining = 0, kEnded = 1, kNotRegistered = 2 };

class Registry {
 public:
  using NodeMap = std::unordered_map<protocol::NodeId, RegisteredNode, NodeIdHash>;
  using KnownMap = std::unordered_map<protocol::NodeId, NodeRecord, NodeIdHash>;
  // Trims an offer's announced built models to those kept; returns how many
  // were dropped. The default keeps them all.
  using KeepAnnounced = std::function<size_t(std::vector<protocol::Blake3Digest>&)>;
  using OnHoldEnd = std::function<void(const HoldId&)>;

  static constexpr uint64_t kDrainBudgetSecs = 3600;
  static constexpr size_t kDrainBudgetSpans = 11;  // a 12th ended drain spends the budget

  explicit Registry(const RegistrySettings& s = {});
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Replaces the warm-hold maps by empty ones for `window_secs` (0: off).
  void with_warm_holds(uint64_t window_secs, size_t capacity);
  void set_on_hold_end(std::shared_ptr<const OnHoldEnd> cb) { on_hold_end_ = std::move(cb); }
  void set_keep_announced(KeepAnnounced f) { keep_announced_ = std::move(f); }

  // ---- registration and removal
  // Registers or replaces the node under its offer's node id. A node
  // admitted on a new connection starts afresh (held models and drain mark
  // dropped); on the same connection it keeps them.
  void admit(RegisteredNode node);
  // Unregisters the node; an owned node is remembered. Returns it.
  std::optional<RegisteredNode> remove(const protocol::NodeId& id);
  // Remembers an owned node's record (replacing an older one).
  void retire(const RegisteredNode& node);
  // Forgets the node completely after a revocation.
  std::optional<RegisteredNode> evict_revoked(const protocol::NodeId& id);
  // Forgets every record and node of `account`; returns the evicted
  // registered ids.
  std::vector<protocol::NodeId> evict_revoked_operator(const protocol::VyreAccountId& account);
  // Adds loaded records; a record already held (or earlier in the list) wins.
  void merge_known(std::vector<NodeRecord> records);

  // ---- lookups
  const RegisteredNode* get(const protocol::NodeId& id) const;
  std::optional<protocol::TrustLevel> known_trust(const protocol::NodeId& id) const;
  std::optional<protocol::VyreAccountId> owner_account(const protocol::NodeId& id) const;
  std::unordered_map<protocol::NodeId, protocol::VyreAccountId, NodeIdHash> all_proven_owners()
      const;
  std::unordered_map<protocol::NodeId, protocol::VyreAccountId, NodeIdHash> all_live_proven_owners()
      const;
  std::optional<std::vector<uint8_t>> device_of(const protocol::NodeId& id) const;
  std::optional<protocol::NodeId> device_holder(std::span<const uint8_t> device_id,
                                                const protocol::NodeId& except) const;
  bool is_staked(const protocol::NodeId& id) const;
  size_t live_staked_nodes_for_owner(const protocol::VyreAccountId& account,
                                     const std::optional<protocol::NodeId>& except) const;
  std::vector<std::pair<protocol::NodeId, protocol::Backend>> known_announcing(
      const protocol::Blake3Digest& digest) const;
  // The membership to write: every remembered record, registered nodes'
  // current records in their place, in table order.
  std::vector<NodeRecord> snapshot() const;

  // ---- marks, readiness and holds
  void mark_asleep(const protocol::NodeId& id);
  void mark_job_ended(std::span<const protocol::NodeId> ids, uint64_t at);
  void clear_mark(const protocol::NodeId& id);
  void stamp_ready(const protocol::NodeId& id);
  void forget_stamp(const protocol::NodeId& id);
  bool is_ready(const protocol::NodeId& id) const;
  size_t downloading_count(uint64_t now) const;
  void set_hold(const protocol::NodeId& id, HoldRecord hold) { holds_[id] = hold; }
  void end_hold(const protocol::NodeId& id);

  // ---- owner re-reads: applied only to the connection they were asked for
  bool bind_reread_owner(const protocol::NodeId& id, const WeakNodeTx& connection,
                         protocol::VyreAccountId account);
  bool raise_reread_trust(const protocol::NodeId& id, const WeakNodeTx& connection,
                          protocol::TrustLevel level);

  // ---- placeability, claims, reservations, preemption
  bool is_placeable(const protocol::NodeId& id, const PlacementPurpose& purpose,
                    uint64_t now) const;
  size_t placeable_count(const PlacementPurpose& purpose, uint64_t now) const;
  // Stores a claim with the claim time-to-live (the serving yield's insert).
  void insert_claim(const protocol::NodeId& id, Claim claim, uint64_t now);
  // 0 all claimed, readmitted and placeable; 1 all claimed, some not ready;
  // 2 some node not (or no longer) claimed for `open`.
  uint8_t claim_status(uint64_t open, std::span<const protocol::NodeId> nodes, uint64_t now) const;
  void readmit_claim(const protocol::NodeId& id, uint64_t now);
  size_t release_claims(uint64_t open);
  size_t sweep_lapsed_claims(uint64_t now);
  size_t mark_victims(std::span<const protocol::NodeId> ids,
                      const std::optional<DeploymentId>& target, uint64_t now);
  bool readmit_reservation(const protocol::NodeId& id, uint64_t now);
  size_t drop_reservations_for(const DeploymentId& target);
  size_t sweep_lapsed_reservations(uint64_t now);
  size_t preemption_pending(uint64_t now) const;
  std::vector<protocol::NodeId> preemption_pending_ids(uint64_t now) const;
  std::vector<protocol::NodeId> awaiting_offer_ids(uint64_t now) const;
  void log_stalled_placement(std::string_view placement, uint64_t now) const;
  // Makes room for one more node within `capacity`; false when every
  // registered node is protected and the registry is full.
  bool make_room_for_admission(size_t capacity, std::span<const protocol::NodeId> protected_ids);

  // ---- update drains
  DrainStart start_update_drain(const protocol::NodeId& id, const NodeTx& connection, uint64_t now);
  DrainEnd end_update_drain(const protocol::NodeId& id, const NodeTx& connection, uint64_t now);
  std::vector<protocol::NodeId> expire_update_drains(uint64_t now, uint64_t bound);
  bool is_draining(const protocol::NodeId& id) const { return update_drains_.contains(id); }

  // ---- sending to registered nodes (never waits)
  // Best effort: full lanes counted by lane, closed lanes and unregistered
  // ids skipped.
  void broadcast(std::span<const protocol::NodeId> ids, const protocol::TrainMsg& frame);
  // All or nothing on the participants' control lanes; an error text when
  // nothing was sent.
  std::expected<void, std::string_view> broadcast_atomic_control(
      std::span<const protocol::NodeId> participants, const protocol::TrainMsg& frame);
  // Shapes the call for one holder: (target, copy of the op to reduce/fill).
  using ShapeOp = std::function<void(const protocol::NodeId&, protocol::PrimitiveOp&)>;
  std::vector<protocol::NodeId> broadcast_primitive_addressed(
      std::span<const protocol::NodeId> targets, const protocol::PrimitiveCall& call,
      const ShapeOp& shape);
  std::vector<std::pair<NodeTx, protocol::TrainMsg>> primitive_deliveries(
      std::span<const protocol::NodeId> targets, const protocol::PrimitiveCall& call,
      const ShapeOp& shape) const;

  // ---- state read by others
  const NodeMap& nodes() const { return nodes_; }
  const KnownMap& known() const { return known_; }
  std::optional<MarkKind> mark(const protocol::NodeId& id) const;
  std::optional<uint64_t> ended_at(const protocol::NodeId& id) const;
  std::optional<uint64_t> ready_stamp(const protocol::NodeId& id) const;
  WarmHolds& warm_holds() { return warm_holds_; }
  const WarmHolds& warm_holds() const { return warm_holds_; }
  uint64_t warm_hold_secs() const { return warm_holds_.window_secs(); }
  const TtlMap<protocol::NodeId, Claim, NodeIdHash>& claims() const { return claims_; }
  const TtlMap<protocol::NodeId, Reservation, NodeIdHash>& reservations() const {
    return reservations_;
  }
  UpdateDrainLog& update_drain_log() { return update_drain_log_; }
  uint64_t bulk_frames_dropped() const { return bulk_dropped_.load(std::memory_order_relaxed); }
  uint64_t control_frames_dropped() const {
    return control_dropped_.load(std::memory_order_relaxed);
  }
  uint64_t admissions() const { return admissions_; }
  uint64_t generation() const { return generation_; }

 private:
  void count_drop(const protocol::TrainMsg& frame);
  bool same_connection(const protocol::NodeId& id, const WeakNodeTx& connection) const;

  NodeMap nodes_;
  std::unordered_map<protocol::NodeId, MarkKind, NodeIdHash> marks_;
  std::unordered_map<protocol::NodeId, uint64_t, NodeIdHash> ended_at_;
  std::unordered_map<protocol::NodeId, HoldRecord, NodeIdHash> holds_;
  KnownMap known_;
  TtlMap<protocol::NodeId, Reservation, NodeIdHash> reservations_;
  TtlMap<protocol::NodeId, Claim, NodeIdHash> claims_;
  std::unordered_map<protocol::NodeId, uint64_t, NodeIdHash> ready_stamps_;
  WarmHolds warm_holds_;
  std::unordered_map<protocol::NodeId, UpdateDrainMark, NodeIdHash> update_drains_;
  UpdateDrainLog update_drain_log_;
  std::shared_ptr<const OnHoldEnd> on_hold_end_;
  KeepAnnounced keep_announced_;
  std::atomic<uint64_t> bulk_dropped_{0};
  std::atomic<uint64_t> control_dropped_{0};
  uint64_t admissions_ = 0;
  uint64_t claims_released_ = 0;
  uint64_t ready_seq_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace quorvane::coordinator

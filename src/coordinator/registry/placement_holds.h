// The short-lived holds the registry keeps on nodes for placement: claims of
// idle nodes for a waiting open, reservations of preempted nodes for a
// deployment, warm holds of built models, and update drains with their
// per-node budget history. Plain data under the coordinator's state lock;
// the Registry (registry.h) runs the operations that combine them.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "coordinator/registry/registered_node.h"
#include "coordinator/state/ttl_map.h"
#include "protocol/save_identity.h"

namespace quorvane::coordinator {

// An idle node tied to one waiting driven-session open.
struct Claim {
  uint64_t open = 0;
  uint64_t since = 0;
  bool readmitted = false;
};

// A preempted node tied to the deployment it was preempted for.
struct Reservation {
  bool readmitted = false;
  DeploymentId target;
};

// The question `Registry::is_placeable` answers.
struct PlacementPurpose {
  enum class Kind : uint8_t { kGeneral, kForDeployment, kForOpen, kUnrestricted };
  Kind kind = Kind::kGeneral;
  DeploymentId deployment;  // kForDeployment
  uint64_t open = 0;        // kForOpen

  static PlacementPurpose general() { return {}; }
  static PlacementPurpose unrestricted() { return {Kind::kUnrestricted, {}, 0}; }
  static PlacementPurpose for_deployment(DeploymentId d) { return {Kind::kForDeployment, d, 0}; }
  static PlacementPurpose for_open(uint64_t o) { return {Kind::kForOpen, {}, o}; }
};

struct NodeIdHash {
  size_t operator()(const protocol::NodeId& id) const { return std::hash<protocol::NodeId>{}(id); }
};

// Keys of the warm-hold maps.
struct DeploymentNode {
  DeploymentId deployment;
  protocol::NodeId node;
  friend bool operator==(const DeploymentNode&, const DeploymentNode&) = default;
};
struct NodeModel {
  protocol::NodeId node;
  protocol::Blake3Digest model;
  friend bool operator==(const NodeModel&, const NodeModel&) = default;
};
struct WarmKeyHash {
  size_t operator()(const DeploymentNode& k) const {
    return Id16Hash{}(k.deployment) * 31 + NodeIdHash{}(k.node);
  }
  size_t operator()(const NodeModel& k) const {
    uint64_t m = 0;
    for (int i = 0; i < 8; ++i) m = (m << 8) | k.model.bytes[i];
    return NodeIdHash{}(k.node) * 31 + std::hash<uint64_t>{}(m);
  }
};

// A deployment waiting for a node that holds its built model.
struct WarmHold {
  protocol::Blake3Digest model;
  uint64_t since = 0;
};

// The warm-hold store: holds, suppressed (node, model) pairs and the built
// models held per (deployment, node). A window of 0 turns holds off.
class WarmHolds {
 public:
  static constexpr uint64_t kMinKeepSecs = 600;

  WarmHolds(uint64_t window_secs, size_t capacity);

  // Starts (or restarts) a hold of `deployment` on `node` for the window;
  // false when warm holds are off.
  bool start(const DeploymentId& deployment, const protocol::NodeId& node,
             const protocol::Blake3Digest& model, uint64_t now);
  // The live holds of `deployment`, longest waiting first (then by node id).
  std::vector<std::pair<protocol::NodeId, WarmHold>> of(const DeploymentId& deployment,
                                                        uint64_t now) const;
  // Removes and returns every hold whose deadline is not later than `now`.
  std::vector<std::tuple<DeploymentId, protocol::NodeId, WarmHold>> take_lapsed(uint64_t now);
  bool is_suppressed(const protocol::NodeId& node, const protocol::Blake3Digest& model,
                     uint64_t now) const;
  // Drops every held-model entry of `node` (what it holds is reported anew).
  void forget_held_models_of(const protocol::NodeId& node);

  uint64_t window_secs() const { return window_; }
  TtlMap<NodeModel, std::monostate, WarmKeyHash>& suppressed() { return suppressed_; }
  TtlMap<DeploymentNode, protocol::Blake3Digest, WarmKeyHash>& held_models() {
    return held_models_;
  }
  const TtlMap<DeploymentNode, protocol::Blake3Digest, WarmKeyHash>& held_models() const {
    return held_models_;
  }

 private:
  uint64_t window_;
  TtlMap<DeploymentNode, WarmHold, WarmKeyHash> holds_;
  TtlMap<NodeModel, std::monostate, WarmKeyHash> suppressed_;
  TtlMap<DeploymentNode, protocol::Blake3Digest, WarmKeyHash> held_models_;
};

// A node's current update drain.
struct UpdateDrainMark {
  uint8_t state = 0;  // 0 while draining
  uint64_t since = 0;
};

// One drain interval.
struct UpdateDrainSpan {
  uint64_t closed = 0;  // 1 once ended
  uint64_t end = 0;
  uint64_t start = 0;
  bool operator==(const UpdateDrainSpan&) const = default;
};

// Per-node drain history; outlives the node's registration.
class UpdateDrainLog {
 public:
  static constexpr uint64_t kKeepSecs = 43200;
  static constexpr uint64_t kWindowSecs = 21600;
  static constexpr size_t kCapacity = 4096;

  UpdateDrainLog() : log_(kKeepSecs, kCapacity) {}

  // Removes the node's entry and returns its spans, open ones closed at `now`
  // and those that ended kWindowSecs or more ago dropped.
  std::vector<UpdateDrainSpan> take(const protocol::NodeId& node, uint64_t now);
  // Stores the spans for kKeepSecs; an empty list stores nothing.
  void put(const protocol::NodeId& node, std::vector<UpdateDrainSpan> spans, uint64_t now);
  // Nodes whose live entry holds an open span.
  std::vector<protocol::NodeId> with_open_span(uint64_t now) const;

 private:
  TtlMap<protocol::NodeId, std::vector<UpdateDrainSpan>, NodeIdHash> log_;
};

}  // namespace quorvane::coordinator

// Link-aware order of stage groups: after placement has chosen R nodes for
// each of P stages, the groups may serve the stages in any order that keeps
// every stage within its group's room and pinned stages in place. The order
// that makes adjacent hand-offs cheapest by measured link telemetry wins;
// `PlacementSummary` reports what was done and why.
//
//   std::vector<uint32_t> order{0, 1, 2};
//   PlacementSummary s = optimize_stage_groups_for_links(order, chosen, R, needs, rooms,
//                                                        pinned, links, payload);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "coordinator/registry/placement_holds.h"
#include "protocol/ids.h"

namespace quorvane::coordinator::placement {

// The latest link record of one directed node pair.
struct LinkRecord {
  std::optional<double> sent_bytes_per_s;
  std::optional<double> received_bytes_per_s;
  std::optional<uint32_t> rtt_us;
  bool degraded_sent = false;
  bool degraded_received = false;
};

using NodePair = std::pair<protocol::NodeId, protocol::NodeId>;
struct NodePairHash {
  size_t operator()(const NodePair& p) const {
    return NodeIdHash{}(p.first) * 31 + NodeIdHash{}(p.second);
  }
};
using LinkTelemetry = std::unordered_map<NodePair, LinkRecord, NodePairHash>;

// Bytes of a stage or of a group's room: device and total.
struct StageBytes {
  uint64_t device = 0;
  uint64_t total = 0;
};

struct LinkMeasurement {
  bool complete = false;
  double cost_us = 0.0;
  uint32_t measured_edges = 0;
  uint32_t total_edges = 0;
  uint32_t rtt_edges = 0;
  uint32_t bandwidth_edges = 0;
  uint32_t degraded_edges = 0;
};

struct PlacementSummary {
  std::string cost_model = "inference_residual_activation_v2";
  bool link_aware_reordered = false;
  std::string reason;
  uint64_t payload_bytes = 0;
  uint32_t measured_edges = 0;
  uint32_t total_edges = 0;
  uint32_t missing_edges = 0;
  double telemetry_coverage = 0.0;
  bool telemetry_complete = false;
  uint32_t rtt_edges = 0;
  uint32_t bandwidth_edges = 0;
  uint32_t degraded_edges = 0;
  double baseline_adjacent_transfer_us = 0.0;
  double selected_adjacent_transfer_us = 0.0;
  double estimated_gain_us = 0.0;
};

// Prices one order: every edge from slot (s, r) to slot (s + 1, r), where
// slot (s, r) is chosen[r + R × order[s]].
LinkMeasurement pipeline_stage_group_link_measurement(const std::vector<uint32_t>& order,
                                                      const std::vector<protocol::NodeId>& chosen,
                                                      uint32_t replicas, const LinkTelemetry& links,
                                                      uint64_t payload_bytes);

// Improves `order` by swapping free stages' groups while the cost drops by
// more than 1 µs and every stage fits its group; returns the summary.
PlacementSummary optimize_stage_groups_for_links(
    std::vector<uint32_t>& order, const std::vector<protocol::NodeId>& chosen, uint32_t replicas,
    const std::vector<StageBytes>& stage_needs, const std::vector<StageBytes>& group_rooms,
    const std::vector<bool>& pinned, const LinkTelemetry& links, uint64_t payload_bytes);

}  // namespace quorvane::coordinator::placement

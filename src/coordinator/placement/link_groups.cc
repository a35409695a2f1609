#include "coordinator/placement/link_groups.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvane::coordinator::placement {

namespace {

void bump(uint32_t& c) {
  if (c < std::numeric_limits<uint32_t>::max()) ++c;
}

uint32_t edges_of(size_t stages, uint32_t replicas) {
  if (stages < 2) return 0;
  const uint64_t e = static_cast<uint64_t>(stages - 1) * replicas;
  return e > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(e);
}

bool fits(const std::vector<uint32_t>& order, const std::vector<StageBytes>& needs,
          const std::vector<StageBytes>& rooms) {
  for (size_t s = 0; s < order.size(); ++s) {
    if (s >= needs.size() || order[s] >= rooms.size()) return false;
    const StageBytes& room = rooms[order[s]];
    if (room.device < needs[s].device || room.total < needs[s].total) return false;
  }
  return true;
}

void finish(PlacementSummary& s) {
  s.missing_edges = s.total_edges > s.measured_edges ? s.total_edges - s.measured_edges : 0;
  s.telemetry_coverage =
      s.total_edges == 0 ? 0.0 : static_cast<double>(s.measured_edges) / s.total_edges;
  s.telemetry_complete = s.total_edges > 0 && s.measured_edges == s.total_edges;
}

void take(PlacementSummary& s, const LinkMeasurement& m) {
  s.measured_edges = m.measured_edges;
  s.total_edges = m.total_edges;
  s.rtt_edges = m.rtt_edges;
  s.bandwidth_edges = m.bandwidth_edges;
  s.degraded_edges = m.degraded_edges;
}

}  // namespace

LinkMeasurement pipeline_stage_group_link_measurement(const std::vector<uint32_t>& order,
                                                      const std::vector<protocol::NodeId>& chosen,
                                                      uint32_t replicas, const LinkTelemetry& links,
                                                      uint64_t payload_bytes) {
  LinkMeasurement m;
  m.total_edges = edges_of(order.size(), replicas);
  if (links.empty()) return m;
  auto at = [&](size_t s, uint32_t r) -> const protocol::NodeId* {
    const size_t i = r + static_cast<size_t>(replicas) * order[s];
    return i < chosen.size() ? &chosen[i] : nullptr;
  };
  for (size_t s = 0; s + 1 < order.size(); ++s) {
    for (uint32_t r = 0; r < replicas; ++r) {
      const protocol::NodeId* a = at(s, r);
      const protocol::NodeId* b = at(s + 1, r);
      if (!a || !b) continue;
      auto it = links.find({*a, *b});
      if (it == links.end()) continue;
      const LinkRecord& rec = it->second;
      if (rec.degraded_sent || rec.degraded_received) bump(m.degraded_edges);
      std::optional<double> bw;
      if (rec.sent_bytes_per_s && rec.received_bytes_per_s) {
        bw = std::min(*rec.sent_bytes_per_s, *rec.received_bytes_per_s);
      } else if (rec.sent_bytes_per_s) {
        bw = rec.sent_bytes_per_s;
      } else if (rec.received_bytes_per_s) {
        bw = rec.received_bytes_per_s;
      }
      if (bw) bump(m.bandwidth_edges);
      if (rec.rtt_us) bump(m.rtt_edges);
      std::optional<double> cost;
      const double half_rtt = rec.rtt_us ? static_cast<double>(*rec.rtt_us) / 2.0 : 0.0;
      if (bw) {
        cost = static_cast<double>(payload_bytes) * 1'000'000.0 / *bw + half_rtt;
      } else if (rec.rtt_us) {
        cost = half_rtt;
      }
      if (cost && std::isfinite(*cost)) {
        m.cost_us += *cost;
        bump(m.measured_edges);
      }
    }
  }
  m.complete = m.measured_edges == m.total_edges;
  return m;
}

PlacementSummary optimize_stage_groups_for_links(
    std::vector<uint32_t>& order, const std::vector<protocol::NodeId>& chosen, uint32_t replicas,
    const std::vector<StageBytes>& stage_needs, const std::vector<StageBytes>& group_rooms,
    const std::vector<bool>& pinned, const LinkTelemetry& links, uint64_t payload_bytes) {
  PlacementSummary s;
  s.payload_bytes = payload_bytes;
  const size_t p = order.size();
  if (p < 2) {
    s.reason = "single_stage";
    finish(s);
    return s;
  }
  if (replicas == 0 || payload_bytes == 0) {
    s.reason = "invalid_topology";
    finish(s);
    return s;
  }
  if (stage_needs.size() != p || !fits(order, stage_needs, group_rooms)) {
    s.reason = "memory_budget";
    s.total_edges = edges_of(p, replicas);
    finish(s);
    return s;
  }
  const LinkMeasurement first =
      pipeline_stage_group_link_measurement(order, chosen, replicas, links, payload_bytes);
  if (!first.complete) {
    s.reason = "missing_link_telemetry";
    take(s, first);
    finish(s);
    return s;
  }
  auto is_pinned = [&](size_t i) { return i < pinned.size() && pinned[i]; };
  double cost = first.cost_us;
  bool changed = false, blocked = false;
  for (;;) {
    std::optional<std::pair<size_t, size_t>> best;
    double best_cost = 0.0;
    for (size_t j = 0; j < p; ++j) {
      if (is_pinned(j)) continue;
      for (size_t k = j + 1; k < p; ++k) {
        if (is_pinned(k)) continue;
        std::swap(order[j], order[k]);
        const LinkMeasurement m =
            pipeline_stage_group_link_measurement(order, chosen, replicas, links, payload_bytes);
        const bool fit = fits(order, stage_needs, group_rooms);
        std::swap(order[j], order[k]);
        const bool gain = m.complete && m.cost_us < cost - 1.0;
        if (gain && !fit) blocked = true;
        if (gain && fit && (!best || m.cost_us < best_cost)) {
          best = {j, k};
          best_cost = m.cost_us;
        }
      }
    }
    if (!best) break;
    std::swap(order[best->first], order[best->second]);
    cost = best_cost;
    changed = true;
  }
  const LinkMeasurement last =
      pipeline_stage_group_link_measurement(order, chosen, replicas, links, payload_bytes);
  take(s, last);
  s.reason = changed ? "applied" : blocked ? "memory_budget" : "no_gain";
  s.link_aware_reordered = changed;
  s.baseline_adjacent_transfer_us = first.cost_us;
  s.selected_adjacent_transfer_us = last.cost_us;
  s.estimated_gain_us = first.cost_us - last.cost_us;
  finish(s);
  return s;
}

}  // namespace quorvane::coordinator::placement

#include "coordinator/registry/slot_matching.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <tuple>

namespace quorvane::coordinator {

namespace {

uint64_t sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

uint64_t entry(const ByteMap& m, const protocol::NodeId& id) {
  auto it = m.find(id);
  return it == m.end() ? 0 : it->second;
}

// A key whose integer order is IEEE 754 total order of the double.
int64_t total_order_key(double d) {
  auto bits = std::bit_cast<int64_t>(d);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

double trust_factor(protocol::TrustLevel t) {
  switch (t) {
    case protocol::TrustLevel::kNone:
      return 0.0;
    case protocol::TrustLevel::kSelfSigned:
    case protocol::TrustLevel::kAttestedBuild:
      return 1.0;
    case protocol::TrustLevel::kHardware:
      return 2.0;
  }
  return 0.0;
}

double uplink_factor(uint32_t mbps) {
  if (mbps < 50) return 0.5;
  if (mbps < 200) return 1.0;
  if (mbps < 1000) return 1.5;
  return 2.0;
}

double factor(const std::unordered_map<protocol::NodeId, double, NodeIdHash>& m,
              const protocol::NodeId& id) {
  auto it = m.find(id);
  return std::clamp(it == m.end() ? 1.0 : it->second, 0.0, 1.0);
}

}  // namespace

uint64_t Room::total(const protocol::NodeId& id, const RegisteredNode& n) const {
  const auto& budgets = n.offer.serving_budgets;
  uint64_t base =
      serving_budgets_bound && budgets ? budgets->total_bytes : n.offer.free_unified_mem_bytes;
  base = sub(base, entry(committed, id));
  if (extra_committed) base = sub(base, entry(*extra_committed, id));
  return base;
}

uint64_t Room::device(const protocol::NodeId& id, const RegisteredNode& n) const {
  const auto& budgets = n.offer.serving_budgets;
  if (!serving_budgets_bound || !budgets) return UINT64_MAX;
  uint64_t d = std::min(budgets->device_bytes, budgets->total_bytes);
  if (device_committed) d = sub(d, entry(*device_committed, id));
  return d;
}

uint64_t Room::rank(const protocol::NodeId& id, const RegisteredNode& n) const {
  return std::min(total(id, n), device(id, n));
}

NodeRoom node_room(const protocol::NodeId& id, const RegisteredNode& n, bool has_footprint,
                   const Room& room, const ReserveSettings& reserve) {
  uint64_t total = room.total(id, n);
  const bool in_set = reserve.reserve_set && reserve.reserve_set->contains(id);
  if (reserve.on && (has_footprint || in_set)) total = sub(total, reserve.amount);
  return NodeRoom{total, room.device(id, n)};
}

Hold stage_hold(size_t stage, size_t replicas, const std::vector<NodeRoom>& cell_rooms) {
  Hold h{UINT64_MAX, UINT64_MAX};
  for (size_t j = 0; j < replicas; ++j) {
    const size_t i = stage * replicas + j;
    if (i >= cell_rooms.size()) break;
    h.total_bytes = std::min(h.total_bytes, cell_rooms[i].total_bytes);
    h.device_bytes = std::min(h.device_bytes, cell_rooms[i].device_bytes);
  }
  return h;
}

bool is_reliable(const protocol::TrainJoinOffer& o) {
  switch (o.form_factor) {
    case protocol::FormFactor::kDesktop:
    case protocol::FormFactor::kServer:
      return true;
    case protocol::FormFactor::kLaptop:
      return o.power == protocol::PowerState::kAc && o.prevents_idle_sleep;
  }
  return false;
}

double node_score(const Candidate& c, const Room& room, const ProviderSignals& signals,
                  uint64_t max_rank) {
  const auto& [id, n] = c;
  double fraction = 0;
  if (max_rank != 0) {
    fraction =
        std::min(1.0, static_cast<double>(room.rank(id, *n)) / static_cast<double>(max_rank));
  }
  const double u = factor(signals.blend_factors, id);
  const double k = factor(signals.scale_factors, id);
  return fraction * k * (0.5 + 0.5 * u) * trust_factor(n->verified.trust_level) *
         uplink_factor(n->offer.uplink_mbps);
}

void order_candidates(std::vector<Candidate>& cands, const Room& room,
                      const ProviderSignals& signals, const NodeSet& preferred) {
  uint64_t max_rank = 0;
  for (const auto& c : cands) max_rank = std::max(max_rank, room.rank(c.first, *c.second));
  struct Keyed {
    Candidate c;
    bool demoted, not_preferred, unreliable;
    int64_t score;
    uint64_t rank;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(cands.size());
  for (const auto& c : cands) {
    keyed.push_back(Keyed{c, signals.demoted.contains(c.first), !preferred.contains(c.first),
                          !is_reliable(c.second->offer),
                          total_order_key(node_score(c, room, signals, max_rank)),
                          room.rank(c.first, *c.second)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.demoted, a.not_preferred, a.unreliable, b.score, b.rank, a.c.first) <
           std::tie(b.demoted, b.not_preferred, b.unreliable, a.score, a.rank, b.c.first);
  });
  for (size_t i = 0; i < cands.size(); ++i) cands[i] = keyed[i].c;
}

bool WarmContext::row_requires_holder(size_t row) const {
  return stages && row < stages->size() && (*stages)[row].holders_only;
}

bool WarmContext::warm(size_t node, size_t row) const {
  if (!stages || row >= stages->size() || node >= ids.size()) return false;
  const auto& holders = (*stages)[row].holders;
  if (holders.empty() || !holders.contains(ids[node])) return false;
  if (node >= has_sizer.size() || !has_sizer[node]) return false;
  return node < holder_fit.size() && row < holder_fit[node].size() && holder_fit[node][row];
}

std::tuple<bool, bool, bool> row_candidate_key(size_t node, size_t row, const WarmContext& warm,
                                               const ProviderSignals& signals) {
  const bool demoted = node < warm.ids.size() && signals.demoted.contains(warm.ids[node]);
  bool other = false;
  if (warm.stages) {
    for (size_t r = 0; r < warm.stages->size() && !other; ++r)
      other = r != row && warm.warm(node, r);
  }
  return {demoted, !warm.warm(node, row), other};
}

namespace {

struct Matcher {
  const std::vector<size_t>& order;
  const std::vector<std::vector<size_t>>& candidates;
  size_t node_count;
  const std::vector<std::vector<bool>>& compat;
  const WarmContext& warm;
  std::vector<std::optional<size_t>> matched;  // node -> position
  std::vector<bool> visited;

  bool compatible(size_t i, size_t r) const {
    return i < compat.size() && r < compat[i].size() && compat[i][r];
  }

  bool augment(size_t k) {
    const size_t r = order[k];
    if (r >= candidates.size()) return false;
    for (size_t i : candidates[r]) {
      if (i >= node_count || visited[i]) continue;
      if (!compatible(i, r)) continue;
      if (warm.row_requires_holder(r) && !warm.warm(i, r)) continue;
      visited[i] = true;
      if (!matched[i] || augment(*matched[i])) {
        matched[i] = k;
        return true;
      }
    }
    return false;
  }
};

}  // namespace

std::optional<std::vector<size_t>> match_slots(const std::vector<size_t>& order,
                                               const std::vector<std::vector<size_t>>& candidates,
                                               size_t node_count,
                                               const std::vector<std::vector<bool>>& compat,
                                               const WarmContext& warm) {
  Matcher m{order,
            candidates,
            node_count,
            compat,
            warm,
            std::vector<std::optional<size_t>>(node_count),
            std::vector<bool>(node_count)};
  for (size_t k = 0; k < order.size(); ++k) {
    std::fill(m.visited.begin(), m.visited.end(), false);
    if (!m.augment(k)) return std::nullopt;
  }
  std::vector<size_t> out(order.size());
  for (size_t i = 0; i < node_count; ++i) {
    if (m.matched[i]) out[*m.matched[i]] = i;
  }
  return out;
}

void spread_reliable_anchors(std::vector<protocol::NodeId>& grid,
                             const std::vector<NodeRoom>& needs, size_t replicas,
                             const std::vector<bool>& fixed,
                             const std::function<NodeRoom(const protocol::NodeId&)>& room_of,
                             const std::function<bool(const protocol::NodeId&)>& reliable) {
  if (replicas < 2) return;
  const size_t stages = grid.size() / replicas;
  if (stages < 2) return;
  auto is_fixed = [&](size_t i) { return i < fixed.size() && fixed[i]; };
  auto reliable_in = [&](size_t s) {
    size_t n = 0;
    for (size_t j = 0; j < replicas; ++j) n += reliable(grid[s * replicas + j]);
    return n;
  };
  auto holds_need = [&](size_t s) {
    Hold h{UINT64_MAX, UINT64_MAX};
    for (size_t j = 0; j < replicas; ++j) {
      NodeRoom r = room_of(grid[s * replicas + j]);
      h.total_bytes = std::min(h.total_bytes, r.total_bytes);
      h.device_bytes = std::min(h.device_bytes, r.device_bytes);
    }
    if (s >= needs.size()) return true;
    return h.total_bytes >= needs[s].total_bytes && h.device_bytes >= needs[s].device_bytes;
  };
  for (bool swapped = true; swapped;) {
    swapped = false;
    for (size_t s = 0; s < stages; ++s) {
      if (reliable_in(s) > 0) continue;
      bool done = false;
      for (size_t t = 0; t < stages && !done; ++t) {
        if (t == s || reliable_in(t) < 2) continue;
        for (size_t dj = 0; dj < replicas && !done; ++dj) {
          const size_t dc = t * replicas + dj;
          if (!reliable(grid[dc]) || is_fixed(dc)) continue;
          for (size_t rj = 0; rj < replicas && !done; ++rj) {
            const size_t rc = s * replicas + rj;
            if (reliable(grid[rc]) || is_fixed(rc)) continue;
            std::swap(grid[dc], grid[rc]);
            if (holds_need(s) && holds_need(t)) {
              done = swapped = true;
            } else {
              std::swap(grid[dc], grid[rc]);
            }
          }
        }
      }
    }
  }
}

bool relay_entry_less(const protocol::RelayEntry& a, const protocol::RelayEntry& b) {
  if (a.region != b.region) return a.region < b.region;  // none sorts first
  if (a.relay_url != b.relay_url) return a.relay_url < b.relay_url;
  return a.relay_node_id < b.relay_node_id;
}

}  // namespace quorvane::coordinator

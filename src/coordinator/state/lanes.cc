#include "coordinator/state/lanes.h"

#include <algorithm>
#include <limits>
#include <tuple>

namespace quorvane::coordinator {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) { return (a != 0 && b > kMax / a) ? kMax : a * b; }

bool listed(const std::unordered_set<protocol::NodeId>& s, const protocol::NodeId& n) {
  return !s.empty() && s.contains(n);
}

bool holds(const RunningJob& j, const protocol::NodeId& n) {
  return std::find(j.nodes.begin(), j.nodes.end(), n) != j.nodes.end();
}

size_t holder_count(const JobMap& jobs) {
  size_t n = 0;
  for (const auto& [id, j] : jobs) n += j.nodes.size();
  return n;
}

template <class Pred>
std::optional<protocol::JobId> smallest_matching(const JobMap& jobs, Pred pred) {
  std::optional<protocol::JobId> best;
  for (const auto& [id, job] : jobs) {
    if (pred(job) && (!best || id < *best)) best = id;
  }
  return best;
}

}  // namespace

std::optional<protocol::JobId> job_holding(const JobMap& jobs, const protocol::NodeId& node) {
  return smallest_matching(
      jobs, [&](const RunningJob& j) { return holds(j, node) && !listed(j.departed, node); });
}

std::optional<protocol::JobId> job_slashable_for(const JobMap& jobs, const protocol::NodeId& node) {
  return smallest_matching(jobs, [&](const RunningJob& j) {
    return holds(j, node) && !j.departed.contains(node) && !j.hand_backs.contains(node);
  });
}

std::unordered_set<protocol::NodeId> training_holders(const JobMap& jobs) {
  std::unordered_set<protocol::NodeId> out;
  out.reserve(holder_count(jobs));
  for (const auto& [id, j] : jobs) {
    if (!j.is_replica()) out.insert(j.nodes.begin(), j.nodes.end());
  }
  return out;
}

std::unordered_set<protocol::NodeId> training_exclusive_holders(const JobMap& jobs) {
  std::unordered_set<protocol::NodeId> out;
  out.reserve(holder_count(jobs));
  for (const auto& [id, j] : jobs) out.insert(j.nodes.begin(), j.nodes.end());
  return out;
}

size_t live_save_nodes(const RunningJob& job, const LiveNodes& live) {
  size_t n = 0;
  const uint32_t r = job.lanes();
  for (uint32_t s = 0; s < job.num_stages; ++s) {
    for (uint32_t l = 0; l < r; ++l) {
      size_t i = size_t{s} * r + l;
      if (i >= job.nodes.size()) continue;
      const auto& h = job.nodes[i];
      if (live.contains(h) && !job.departed.contains(h)) ++n;
    }
  }
  return n;
}

std::set<uint32_t> ready_replica_lane_set(const RunningJob& job, const LiveNodes& live) {
  std::set<uint32_t> out;
  const uint32_t r = job.lanes();
  for (uint32_t l = 0; l < r; ++l) {
    bool ready = true;
    for (uint32_t s = 0; s < job.num_stages && ready; ++s) {
      size_t i = size_t{s} * r + l;
      if (i >= job.nodes.size()) {
        ready = false;
        break;
      }
      const auto& h = job.nodes[i];
      ready = live.contains(h) && (job.ghosts.empty() || !job.ghosts.contains(h)) &&
              (job.departed.empty() || !job.departed.contains(h));
    }
    if (ready) out.insert(l);
  }
  return out;
}

bool replica_job_is_ready(const RunningJob& job, const LiveNodes& live) {
  if (!job.is_replica() || job.state != TrainJobState::kRunning) return false;
  if (ready_replica_lane_set(job, live).empty()) return false;
  for (const auto& h : job.nodes) {
    auto it = live.find(h);
    if (it != live.end() && it->second.update_drain) return false;
  }
  return true;
}

std::optional<protocol::JobId> select_replica_job_for(const std::vector<protocol::JobId>& replicas,
                                                      const JobMap& jobs, const LiveNodes& live,
                                                      const RequestLanes& request_lanes,
                                                      const ReplicaSignals& signals) {
  using Key = std::tuple<bool, bool, size_t, protocol::JobId>;
  std::optional<Key> best;
  for (const auto& id : replicas) {
    if (request_lanes) {
      auto lanes = request_lanes(id);
      if (lanes && lanes->empty()) continue;
    }
    auto it = jobs.find(id);
    if (it == jobs.end() || !replica_job_is_ready(it->second, live)) continue;
    const RunningJob& j = it->second;
    bool silent = false, draining = false;
    for (const auto& h : j.nodes) {
      if (!listed(j.departed, h)) {
        auto s = signals.serving_silence.find(h);
        if (s != signals.serving_silence.end() && s->second > std::chrono::seconds(15)) {
          silent = true;
        }
      }
      if (signals.draining.contains(h)) draining = true;
    }
    Key key{silent, draining, j.in_flight, id};
    if (!best || key < *best) best = key;
  }
  if (!best) return std::nullopt;
  return std::get<3>(*best);
}

uint64_t node_cache_charge(const LiveNodes& live, const protocol::NodeId& node, uint64_t want) {
  if (want == 0) return 0;
  uint64_t total = kMax, free = kMax;
  if (auto it = live.find(node); it != live.end()) {
    total = it->second.memory ? it->second.memory->first : 0;
    free = it->second.memory ? it->second.memory->second : 0;
  }
  uint64_t room = want > free ? 0 : free - want;
  constexpr uint64_t kMiB = 1024 * 1024, kGiB = 1024 * kMiB;
  uint64_t cap;
  if (total < 4 * kGiB) {
    cap = 512 * kMiB;
  } else if (total < 16 * kGiB) {
    cap = total / 8 / (256 * kMiB) * (256 * kMiB);
  } else {
    cap = 2 * kGiB;
  }
  return std::min(room, cap);
}

AdapterBytes adapter_record_bytes(uint8_t state, uint64_t x, uint64_t f1, uint64_t f2,
                                  uint64_t f3) {
  if (state == 0 || state == 1) {
    uint64_t p = state == 1 ? f1 : 0;
    uint64_t q = state == 1 ? sat_add(f1, f2) : 0;
    uint64_t resident = sat_add(p, x / 2 + x % 2);
    uint64_t need = sat_add(sat_add(q, sat_mul(x, 2)), x / 4 + (x % 4 != 0 ? 1 : 0));
    return {resident, need > resident ? need - resident : 0};
  }
  if (state == 3) return {f2, f3};
  return {f1, f2};
}

std::unordered_map<protocol::NodeId, uint64_t> committed_by_node(
    const JobMap& jobs, const LiveNodes& live, int mode,
    const std::unordered_set<protocol::JobId>& left_out, const StageBytes& sizer) {
  std::unordered_map<protocol::NodeId, uint64_t> out;
  out.reserve(std::min(holder_count(jobs), live.size() + 1));
  std::unordered_map<protocol::NodeId, uint64_t> cache_side;
  for (const auto& [id, job] : jobs) {
    if (left_out.contains(id)) continue;
    const uint32_t r = job.lanes();
    for (size_t i = 0; i < job.nodes.size(); ++i) {
      const auto& h = job.nodes[i];
      const uint32_t s = static_cast<uint32_t>(i / r);
      uint64_t bytes;
      if (i < job.slot_states.size() && job.slot_states[i]) {
        bytes = job.slot_states[i]->bytes;
        if (mode == 0) cache_side[h] = sat_add(cache_side[h], bytes);
      } else if (s < job.qlora_stage_bytes.size()) {
        bytes = mode == 0 ? job.qlora_stage_bytes[s].first : job.qlora_stage_bytes[s].second;
      } else {
        uint32_t first = 0, end = job.num_blocks;
        if (s < job.stage_layers.size() && job.stage_layers[s].first < job.stage_layers[s].second) {
          first = job.stage_layers[s].first;
          end = job.stage_layers[s].second;
        }
        bytes = sizer ? sizer(job, first, end) : 0;
      }
      out[h] = sat_add(out[h], bytes);
    }
  }
  if (mode == 0) {
    for (const auto& [h, w] : cache_side) out[h] = sat_add(out[h], node_cache_charge(live, h, w));
  }
  return out;
}

std::unordered_map<protocol::NodeId, uint64_t> serving_reservations(const JobMap& jobs) {
  std::unordered_map<protocol::NodeId, uint64_t> out;
  for (const auto& [id, job] : jobs) {
    if (!job.is_replica()) continue;
    uint64_t rows = std::max<uint64_t>(1, job.max_batch);
    if (job.num_stages > 1) {
      uint64_t w = std::max<uint64_t>(1, job.kv_window);
      uint64_t c = job.prefill_chunk_tokens;
      rows = std::max(rows, c != 0 ? std::min(w, c) : w);
    }
    uint64_t u = sat_mul(sat_mul(sat_mul(job.hidden_dim, 4), rows),
                         std::max<uint64_t>(1, job.inflight_depth) + 1);
    for (const auto& h : job.nodes) out[h] = sat_add(out[h], u);
  }
  return out;
}

}  // namespace quorvane::coordinator

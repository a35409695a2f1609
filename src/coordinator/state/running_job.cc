#include "coordinator/state/running_job.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvane::coordinator {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t sat_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) { return (a != 0 && b > kMax / a) ? kMax : a * b; }

template <class M, class K>
uint64_t or_zero(const M& m, const K& k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

std::optional<size_t> RunningJob::index_of(const protocol::NodeId& node) const {
  auto it = std::find(nodes.begin(), nodes.end(), node);
  if (it == nodes.end()) return std::nullopt;
  return static_cast<size_t>(it - nodes.begin());
}

Slot RunningJob::slot_at(size_t index) const {
  return Slot{static_cast<uint32_t>(index / lanes()), static_cast<uint32_t>(index % lanes())};
}

std::optional<Slot> RunningJob::slot_of(const protocol::NodeId& node) const {
  auto i = index_of(node);
  if (!i) return std::nullopt;
  return slot_at(*i);
}

uint64_t RunningJob::tenure_since(uint32_t stage, uint32_t lane) const {
  auto it = tenures.find(Slot{stage, lane});
  return it == tenures.end() ? epoch : it->second;
}

std::vector<LaneTenure> RunningJob::lane_tenures() const {
  std::vector<LaneTenure> out;
  out.reserve(size_t{num_stages} * lanes());
  for (uint32_t s = 0; s < num_stages; ++s) {
    for (uint32_t l = 0; l < lanes(); ++l) {
      LaneTenure t;
      if (auto k = lane_resume_keys.find(Slot{s, l}); k != lane_resume_keys.end())
        t.key = k->second;
      t.epoch = tenure_since(s, l);
      t.stage = s;
      t.replica = l;
      out.push_back(std::move(t));
    }
  }
  return out;
}

bool RunningJob::frame_of_current_tenure(const protocol::NodeId& node, uint64_t e) const {
  if (!driven) return false;
  auto slot = slot_of(node);
  return slot && e >= tenure_since(slot->stage, slot->lane);
}

bool RunningJob::acked_its_tenure(const protocol::NodeId& node) const {
  auto slot = slot_of(node);
  if (!slot) return false;
  auto it = acked_tenures.find(*slot);
  return it != acked_tenures.end() && it->second == tenure_since(slot->stage, slot->lane);
}

void RunningJob::note_assigned(const protocol::NodeId& node,
                               std::chrono::steady_clock::time_point at) {
  if (!driven) return;
  std::erase_if(assigned_at, [this](const auto& kv) { return !index_of(kv.first).has_value(); });
  assigned_at[node] = at;
}

uint64_t RunningJob::replica_step(uint32_t lane) const {
  uint64_t best = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i % lanes() == lane) best = std::max(best, or_zero(node_steps, nodes[i]));
  }
  return best;
}

uint64_t RunningJob::furthest_step() const {
  uint64_t best = 0;
  for (const auto& n : nodes) best = std::max(best, or_zero(node_steps, n));
  return best;
}

uint64_t RunningJob::driven_job_step() const {
  uint64_t best = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    uint64_t v = sat_add(or_zero(slot_base_steps, slot_at(i)), or_zero(driven_steps, nodes[i]));
    best = std::max(best, v);
  }
  return credible_steps(best);
}

std::optional<protocol::NodeId> RunningJob::settlement_node(
    uint32_t lane, const std::optional<protocol::NodeId>& settle_node) const {
  if (settle_node) return settle_node;
  if (num_stages == 0 || lane >= num_replicas) return std::nullopt;
  size_t i = size_t{lane} + size_t{num_replicas} * (num_stages - 1);
  if (i >= nodes.size()) return std::nullopt;
  return nodes[i];
}

uint64_t RunningJob::credible_steps(uint64_t reported) const {
  return total_steps == 0 ? reported : std::min(reported, total_steps);
}

void RunningJob::note_driven_beat(const protocol::NodeId& node, uint64_t e, uint64_t steps) {
  if (!frame_of_current_tenure(node, e)) return;
  auto [it, inserted] = driven_steps.try_emplace(node, steps);
  if (!inserted) it->second = std::max(it->second, steps);
}

void RunningJob::note_driven_commits(const protocol::NodeId& node, uint64_t e, uint64_t count) {
  if (count == 0 || !frame_of_current_tenure(node, e)) return;
  auto [it, inserted] = driven_steps.try_emplace(node, count);
  if (!inserted) it->second = sat_add(it->second, count);
}

void RunningJob::record_heartbeat_checkpoint(const protocol::NodeId& node, uint64_t e, uint64_t n) {
  const auto& stride = checkpoint.flush_every_steps;
  if (!stride || *stride == 0) return;
  uint64_t c = n - n % *stride;
  if (c == 0) return;
  auto i = index_of(node);
  if (!i) return;
  Slot slot = slot_at(*i);
  if (!driven) {
    auto base = slot_base_steps.find(slot);
    if (base != slot_base_steps.end() && base->second >= c) return;
  }
  auto cur = checkpoints.find(node);
  if (cur != checkpoints.end() && cur->second.step >= c) return;
  checkpoints[node] = CheckpointRef{e, c, slot.lane};
}

bool RunningJob::unbeaten_ghost(const protocol::NodeId& node, uint32_t stage, uint32_t lane) const {
  if (!ghosts.contains(node)) return false;
  auto b = last_beat_epochs.find(node);
  auto t = tenures.find(Slot{stage, lane});
  if (t != tenures.end()) return b == last_beat_epochs.end() || b->second < t->second;
  return b == last_beat_epochs.end();
}

std::optional<std::string> RunningJob::note_heartbeat(const protocol::NodeId& node,
                                                      uint64_t beat_epoch, uint64_t steps_completed,
                                                      bool start_budget_clock,
                                                      std::chrono::steady_clock::time_point now) {
  uint64_t steps = credible_steps(steps_completed);
  auto& mine = node_steps[node];
  mine = std::max(mine, steps);
  note_driven_beat(node, beat_epoch, steps);
  last_beat_epochs[node] = beat_epoch;
  record_heartbeat_checkpoint(node, beat_epoch, steps);
  if (!budget) return std::nullopt;
  uint64_t most = 0;
  for (const auto& [n, s] : node_steps) most = std::max(most, s);
  return budget->reached(most, start_budget_clock, now);
}

std::optional<std::string> BudgetStop::reached(uint64_t steps, bool start_clock,
                                               std::chrono::steady_clock::time_point now) {
  if (fired) return std::nullopt;
  if (!started) {
    if (!start_clock) return std::nullopt;
    started = now;
  }
  double wall = now > *started ? std::chrono::duration<double>(now - *started).count() : 0.0;
  uint64_t tokens = sat_mul(steps, tokens_per_step);
  const char* label = nullptr;
  if (max_steps && steps >= *max_steps) {
    label = "steps";
  } else if (max_tokens && tokens >= *max_tokens) {
    label = "tokens";
  } else if (max_flops && std::isfinite(*max_flops) &&
             static_cast<double>(params) * 6.0 * static_cast<double>(tokens) >= *max_flops) {
    label = "flops";
  } else if (max_wall_secs && std::isfinite(*max_wall_secs) && wall >= *max_wall_secs) {
    label = "wall_secs";
  }
  if (label == nullptr) return std::nullopt;
  fired = true;
  return fmt::format("budget reached on {} (step={}, tokens={}, wall={:.1f}s)", label, steps,
                     tokens, wall);
}

std::unordered_map<Slot, uint64_t, SlotHash> every_slot(uint32_t stages, uint32_t lanes,
                                                        uint64_t value) {
  std::unordered_map<Slot, uint64_t, SlotHash> out;
  uint32_t r = lanes == 0 ? 1 : lanes;
  for (uint32_t s = 0; s < stages; ++s) {
    for (uint32_t l = 0; l < r; ++l) out.emplace(Slot{s, l}, value);
  }
  return out;
}

}  // namespace quorvane::coordinator

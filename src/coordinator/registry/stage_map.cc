#include "coordinator/registry/stage_map.h"

#include <algorithm>

namespace quorvane::coordinator {

StageMap StageMap::new_2d(const protocol::JobId& job, uint32_t stages, uint32_t replicas,
                          std::vector<protocol::NodeId> slots) {
  StageMap m(job);
  m.stages_ = stages;
  m.replicas_ = replicas;
  m.slots_ = std::move(slots);
  return m;
}

void StageMap::put_slot(uint32_t stage, uint32_t replica, const protocol::NodeId& node) {
  if (stage >= stages_ || replica >= replicas_) return;
  const uint64_t i = uint64_t{stage} * replicas_ + replica;
  if (i >= slots_.size()) return;
  departed_.erase(slots_[i]);
  slots_[i] = node;
}

uint32_t StageMap::add_replica_lane(const std::vector<protocol::NodeId>& lane) {
  const uint32_t index = replicas_;
  std::vector<protocol::NodeId> next;
  next.reserve(slots_.size() + lane.size());
  for (uint32_t s = 0; s < stages_; ++s) {
    for (uint32_t r = 0; r < replicas_; ++r) {
      const uint64_t i = uint64_t{s} * replicas_ + r;
      if (i < slots_.size()) next.push_back(slots_[i]);
    }
    if (s < lane.size()) next.push_back(lane[s]);
  }
  slots_ = std::move(next);
  ++replicas_;
  return index;
}

std::optional<StageCell> StageMap::sender_cell(const protocol::NodeId& node) const {
  if (replicas_ == 0) return std::nullopt;
  auto it = std::find(slots_.begin(), slots_.end(), node);
  if (it == slots_.end()) return std::nullopt;
  const uint64_t i = static_cast<uint64_t>(it - slots_.begin());
  return StageCell{static_cast<uint32_t>(i / replicas_), static_cast<uint32_t>(i % replicas_)};
}

std::optional<protocol::NodeId> StageMap::holder(uint32_t stage, uint32_t replica) const {
  if (stage >= stages_ || replica >= replicas_) return std::nullopt;
  const uint64_t i = uint64_t{stage} * replicas_ + replica;
  if (i >= slots_.size()) return std::nullopt;
  return slots_[i];
}

bool StageMap::names(const protocol::NodeId& node) const {
  return std::find(slots_.begin(), slots_.end(), node) != slots_.end();
}

}  // namespace quorvane::coordinator

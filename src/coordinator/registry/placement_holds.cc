#include "coordinator/registry/placement_holds.h"

#include <algorithm>

namespace quorvane::coordinator {

WarmHolds::WarmHolds(uint64_t window_secs, size_t capacity)
    : window_(window_secs),
      holds_(std::max<uint64_t>(window_secs, 1), std::max<size_t>(capacity, 1)),
      suppressed_(std::max(window_secs, kMinKeepSecs), std::max<size_t>(capacity, 1)),
      held_models_(std::max(window_secs, kMinKeepSecs), std::max<size_t>(capacity, 1)) {}

bool WarmHolds::start(const DeploymentId& deployment, const protocol::NodeId& node,
                      const protocol::Blake3Digest& model, uint64_t now) {
  if (window_ == 0) return false;
  holds_.insert_for(DeploymentNode{deployment, node}, WarmHold{model, now}, now, window_);
  return true;
}

std::vector<std::pair<protocol::NodeId, WarmHold>> WarmHolds::of(const DeploymentId& deployment,
                                                                 uint64_t now) const {
  std::vector<std::pair<protocol::NodeId, WarmHold>> out;
  holds_.iter_live(now, [&](const DeploymentNode& k, const WarmHold& h) {
    if (k.deployment == deployment) out.emplace_back(k.node, h);
  });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.second.since != b.second.since) return a.second.since < b.second.since;
    return a.first < b.first;
  });
  return out;
}

std::vector<std::tuple<DeploymentId, protocol::NodeId, WarmHold>> WarmHolds::take_lapsed(
    uint64_t now) {
  std::vector<std::tuple<DeploymentId, protocol::NodeId, WarmHold>> out;
  for (auto& [k, h] : holds_.take_expired(now)) out.emplace_back(k.deployment, k.node, h);
  return out;
}

bool WarmHolds::is_suppressed(const protocol::NodeId& node, const protocol::Blake3Digest& model,
                              uint64_t now) const {
  return suppressed_.contains_live(NodeModel{node, model}, now);
}

void WarmHolds::forget_held_models_of(const protocol::NodeId& node) {
  std::vector<DeploymentNode> keys;
  // Every entry, lapsed ones included (deadlines are at least 1).
  held_models_.iter_live(0, [&](const DeploymentNode& k, const protocol::Blake3Digest&) {
    if (k.node == node) keys.push_back(k);
  });
  for (const auto& k : keys) held_models_.remove(k);
}

std::vector<UpdateDrainSpan> UpdateDrainLog::take(const protocol::NodeId& node, uint64_t now) {
  auto expiry = log_.expires_at(node);
  auto spans = log_.remove(node);
  if (!spans || !expiry || *expiry <= now) return {};
  const uint64_t horizon = now > kWindowSecs ? now - kWindowSecs : 0;
  std::vector<UpdateDrainSpan> out;
  for (auto s : *spans) {
    if (s.closed == 0) {
      s.closed = 1;
      s.end = now;
    }
    if (s.end > horizon) out.push_back(s);
  }
  return out;
}

void UpdateDrainLog::put(const protocol::NodeId& node, std::vector<UpdateDrainSpan> spans,
                         uint64_t now) {
  if (spans.empty()) return;
  log_.insert(node, std::move(spans), now);
}

std::vector<protocol::NodeId> UpdateDrainLog::with_open_span(uint64_t now) const {
  std::vector<protocol::NodeId> out;
  log_.iter_live(now, [&](const protocol::NodeId& n, const std::vector<UpdateDrainSpan>& spans) {
    if (std::any_of(spans.begin(), spans.end(), [](const auto& s) { return s.closed == 0; })) {
      out.push_back(n);
    }
  });
  return out;
}

}  // namespace quorvane::coordinator

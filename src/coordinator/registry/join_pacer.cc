#include "coordinator/registry/join_pacer.h"

#include <algorithm>
#include <limits>

namespace quorvane::coordinator {

namespace {

uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}
uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
    return std::numeric_limits<uint64_t>::max();
  }
  return a * b;
}
uint64_t age(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

PaceDecision JoinPacer::offer(const protocol::NodeId& node, uint64_t now) {
  std::erase_if(queue_, [&](const auto& e) { return age(now, e.second) > stale_secs_; });
  size_t i = 0;
  auto it =
      std::find_if(queue_.begin(), queue_.end(), [&](const auto& e) { return e.first == node; });
  if (it != queue_.end()) {
    it->second = now;
    i = static_cast<size_t>(it - queue_.begin());
  } else if (queue_.size() >= capacity_) {
    const uint32_t pos =
        capacity_ == std::numeric_limits<uint32_t>::max() ? capacity_ : capacity_ + 1;
    return PaceDecision{PaceDecision::Kind::kFull, pos, capacity_,
                        sat_mul(capacity_, interval_secs_)};
  } else {
    i = queue_.size();
    queue_.emplace_back(node, now);
  }
  const uint32_t position = static_cast<uint32_t>(std::min<size_t>(i + 1, UINT32_MAX));
  const uint64_t len = queue_.size();
  const uint64_t since = last_admit_ ? age(now, *last_admit_) : 0;
  const uint64_t rest = last_admit_ && since < interval_secs_ ? interval_secs_ - since : 0;
  const uint64_t eta = sat_add(rest, sat_mul(i, interval_secs_));
  if (paused_) return PaceDecision{PaceDecision::Kind::kPaused, position, len, eta};
  if (i > 0 || (last_admit_ && since < interval_secs_)) {
    return PaceDecision{PaceDecision::Kind::kQueued, position, len, eta};
  }
  queue_.erase(queue_.begin());
  last_admit_ = now;
  return PaceDecision{PaceDecision::Kind::kAdmit, 0, 0, 0};
}

}  // namespace quorvane::coordinator

// JoinPacer: admits at most one joining node per interval, first come first
// served, and tells every other joining node where it stands. The admission
// path calls `offer` for each join and proceeds only on kAdmit. Behind the
// coordinator's own asynchronous mutex; `offer` never waits.
//
//   JoinPacer pacer(JoinPacerSettings{});            // 4 s, 60 s stale, 64 places
//   auto d = pacer.offer(node, now);
//   if (d.kind != PaceDecision::Kind::kAdmit) tell(node, d.position, d.queue_len, d.eta_secs);
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "protocol/ids.h"

namespace quorvane::coordinator {

struct JoinPacerSettings {
  uint64_t interval_secs = 4;
  uint64_t stale_secs = 60;
  uint32_t capacity = 64;
};

struct PaceDecision {
  enum class Kind : uint8_t { kAdmit = 0, kQueued = 1, kPaused = 2, kFull = 3 };
  Kind kind = Kind::kAdmit;
  uint32_t position = 0;  // 1-based place (the place it would get when kFull)
  uint64_t queue_len = 0;
  uint64_t eta_secs = 0;
  bool operator==(const PaceDecision&) const = default;
};

class JoinPacer {
 public:
  explicit JoinPacer(const JoinPacerSettings& s = {})
      : interval_secs_(s.interval_secs), stale_secs_(s.stale_secs), capacity_(s.capacity) {}

  // A joining node's offer at `now`: admitted, or its place in the queue.
  PaceDecision offer(const protocol::NodeId& node, uint64_t now);

  void set_paused(bool paused) { paused_ = paused; }
  bool paused() const { return paused_; }
  size_t queue_len() const { return queue_.size(); }

 private:
  std::optional<uint64_t> last_admit_;
  std::vector<std::pair<protocol::NodeId, uint64_t>> queue_;  // (node, last seen)
  uint64_t interval_secs_;
  uint64_t stale_secs_;
  uint32_t capacity_;
  bool paused_ = false;
};

}  // namespace quorvane::coordinator

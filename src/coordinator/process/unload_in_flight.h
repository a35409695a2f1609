// The coordinator's set of adapter unloads in flight, keyed by (deployment,
// job, adapter, lane, stage, fence), with one `UnloadSender` guard per
// running unload task. Several tasks may run for one key: the key stays in
// the set until the last of them ends, so one task's end never clears the
// marker of another that is still sending.
//
//   InFlightUnloads set([&] { lanes_changed.notify_all(); });
//   UnloadSender guard = set.enter(key);   // owned by the unload task
//   set.contains(key);                     // true while any guard of the key lives
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "protocol/ids.h"

namespace quorvane::coordinator {

// One unload order: what the unload task owns.
struct UnloadOrder {
  std::array<uint8_t, 16> deployment{};
  protocol::JobId job = protocol::JobId::from_bytes({});
  uint32_t adapter = 0;  // the adapter's id on the lane
  uint32_t lane = 0;
  uint32_t stage = 0;
  uint64_t fence = 0;  // names this unload; echoed by the node
  auto operator<=>(const UnloadOrder&) const = default;
  bool operator==(const UnloadOrder&) const = default;
};

class InFlightUnloads;

// Removes its key's share when dropped and wakes the set's waiters.
class UnloadSender {
 public:
  UnloadSender(UnloadSender&& o) noexcept : set_(std::move(o.set_)), key_(o.key_) {}
  UnloadSender& operator=(UnloadSender&&) = delete;
  ~UnloadSender();

 private:
  friend class InFlightUnloads;
  struct Shared;
  UnloadSender(std::shared_ptr<Shared> set, UnloadOrder key) : set_(std::move(set)), key_(key) {}
  std::shared_ptr<Shared> set_;
  UnloadOrder key_;
};

class InFlightUnloads {
 public:
  // `wake` runs after every change that removes a key (outside the lock).
  explicit InFlightUnloads(std::function<void()> wake = {});
  UnloadSender enter(const UnloadOrder& key);
  bool contains(const UnloadOrder& key) const;
  size_t size() const;

 private:
  std::shared_ptr<UnloadSender::Shared> shared_;
};

struct UnloadSender::Shared {
  mutable std::mutex mu;  // one map operation at a time
  std::map<UnloadOrder, uint32_t> keys;
  std::function<void()> wake;
};

}  // namespace quorvane::coordinator

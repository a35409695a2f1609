// The adapter unload sender: one task per unload order. It asks the stage's
// node to unload the adapter (`UnloadAdapter`), waits for its answer
// (`AdapterUnloaded`), resends when the node stays silent, backs off and then
// forces the unload when the node reports the adapter in use, excludes the
// stage when the unload cannot be done, and settles the outcome into the
// adapter's holder state.
//
//   co_await run_unload(counters, host, clock, order, std::move(guard));
//
// Timings: an attempt's answer deadline is 10 s while fewer than three
// attempts went unanswered, 60 s from then on; after 30 unanswered attempts
// (about half an hour) the stage is excluded. In-use answers to unforced
// attempts pause 250 ms, 500 ms, then 1 s; the attempt after the third is
// forced; forced in-use answers pause 1 s and the third excludes the stage.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "coordinator/process/unload_in_flight.h"
#include "coordinator/supervise/panic_counters.h"
#include "protocol/adapter_messages.h"

namespace quorvane::coordinator {

inline constexpr std::string_view kUnloadTaskName = "adapter-unload";
inline constexpr uint32_t kUnloadSilentLimit = 30;

// Time for the unload task, as a seam so tests drive it.
class UnloadClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~UnloadClock() = default;
  virtual TimePoint now() = 0;
  // Completes at `t`; cancellable (it loses a race against an answer).
  virtual boost::asio::awaitable<void> sleep_until(TimePoint t) = 0;
};

// The steady clock with Asio timers.
class SteadyUnloadClock : public UnloadClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> sleep_until(TimePoint t) override;
};

// A registered wait for one node's answer; dropping it withdraws it.
class UnloadWait {
 public:
  virtual ~UnloadWait() = default;
  // The outcome once the node's answer is in the slot; none when the slot
  // was closed without one.
  virtual boost::asio::awaitable<std::optional<protocol::UnloadOutcome>> wait() = 0;
};

// A clone of the stage node's send handle.
class UnloadLink {
 public:
  virtual ~UnloadLink() = default;
  // Queues the message on the control lane, waiting while the lane is full;
  // false when the node's link is closed (the message is handed back).
  virtual boost::asio::awaitable<bool> send(protocol::UnloadAdapter msg) = 0;
};

// What an attempt found under the state lock.
struct UnloadAttempt {
  // False when the deployment is gone or its holder state is no longer
  // "unloading" with this fence: the unload is not wanted any more.
  bool wanted = false;
  // The stage's node and its send handle, when the job, the grid position
  // and the node's registration were all found.
  std::optional<protocol::NodeId> node;
  std::shared_ptr<UnloadLink> link;
};

// The coordinator state as the unload task uses it. Each call takes the
// state lock for its own lookup or change only; none is held across a send,
// a wait or a pause.
class UnloadHost {
 public:
  virtual ~UnloadHost() = default;
  // The stage's node and `apply_attempt(order, force)` in one lock section.
  virtual boost::asio::awaitable<UnloadAttempt> begin_attempt(const UnloadOrder& order,
                                                              bool force) = 0;
  // Registers the answer slot for (node, job, adapter, fence).
  virtual std::unique_ptr<UnloadWait> open_unload(const protocol::NodeId& node,
                                                  const UnloadOrder& order) = 0;
  // Whether the stage's node is registered with the CUDA backend (a node no
  // longer registered is not).
  virtual boost::asio::awaitable<bool> stage_is_cuda(const UnloadOrder& order) = 0;
  // Sets the no-cold-load mark of the deployment's (job, lane) entry.
  virtual boost::asio::awaitable<void> mark_no_cold_load(const UnloadOrder& order) = 0;
  // Applies "excluded" or "unloaded" to the holder state (stale answers are
  // reported there) and wakes the adapter lanes' waiters.
  virtual boost::asio::awaitable<void> settle(const UnloadOrder& order, bool excluded) = 0;
  // quorvane_adapter_unload_in_use_retries_total and ..._forces_total.
  virtual void count_in_use_retry() = 0;
  virtual void count_force() = 0;
};

// The task body: the attempt loop until a settle or an end.
boost::asio::awaitable<void> drive_unload(UnloadHost& host, UnloadClock& clock, UnloadOrder order);

// The unload task as started by the adapter residency code: `drive_unload`
// under supervision as "adapter-unload", owning the in-flight guard, which is
// dropped however the task ends.
boost::asio::awaitable<void> run_unload(std::shared_ptr<PanicCounters> counters,
                                        std::shared_ptr<UnloadHost> host,
                                        std::shared_ptr<UnloadClock> clock, UnloadOrder order,
                                        UnloadSender guard);

}  // namespace quorvane::coordinator

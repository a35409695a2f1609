// The stop of the coordinator's writer tasks at shutdown. Connection tasks
// and batch workers run as serve tasks; `stop_writers` fires the stop signal
// they watch, waits a bounded time for them to end, aborts the rest, and then
// closes the write fence, so that once it returns nothing can write to the
// state base and the state-base lock may be released.
//
//   ServeTasks tasks;
//   tasks.spawn(ex, connection_task(tasks.signal(), ...));
//   ...
//   auto [finished, aborted] = co_await stop_writers(tasks, fence, std::chrono::seconds(3));
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "coordinator/persist/write_fence.h"

namespace quorvane::coordinator {

namespace internal {
struct StopState;
struct TaskSet;
}  // namespace internal

// The receiving side of the stop value; copies watch the same value.
class StopSignal {
 public:
  // Completes once the stop fired, at once when it already has.
  boost::asio::awaitable<void> fired() const;
  bool is_fired() const;

 private:
  friend class ServeTasks;
  explicit StopSignal(std::shared_ptr<internal::StopState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::StopState> s_;
};

struct StopCounts {
  uint64_t finished = 0;  // ended before the time limit, however they ended
  uint64_t aborted = 0;   // still running at the limit, then aborted
  bool operator==(const StopCounts&) const = default;
};

class ServeTasks {
 public:
  ServeTasks();

  StopSignal signal() const;

  // Starts `task` on `ex` as a serve task. After stop has taken the set, the
  // task is not started and false is returned.
  bool spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task);

  // Fires the stop, waits up to `limit` for the serve tasks to end, aborts
  // (cancels) those left and waits for them. A second stop finds no tasks
  // and returns {0, 0}.
  boost::asio::awaitable<StopCounts> stop(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<internal::StopState> stop_;
  std::shared_ptr<internal::TaskSet> set_;
};

// Stops the serve tasks, then closes the write fence; logs "connection tasks
// and batch workers stopped; state-base writes fenced off". Never fails.
boost::asio::awaitable<StopCounts> stop_writers(ServeTasks& tasks, const WriteFence& fence,
                                                std::chrono::milliseconds limit);

}  // namespace quorvane::coordinator

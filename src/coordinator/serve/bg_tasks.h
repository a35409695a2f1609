// BgTasks: the serve loop's background tasks in start order, and the
// periodic loop they mostly are.
//
//   BgTasks tasks;
//   tasks.spawn(ex, "snapshot", periodic_loop("snapshot", 15s, watch.subscribe(), counters,
//                                             [s] { return s->snapshot_tick(); }));
//   watch.set();
//   bool all = co_await tasks.wait_all(5s);   // false: some still running
//   co_await tasks.abort_and_await();          // ends the ones still running
//
// A periodic loop sleeps a full period before every tick, never overlaps its
// own ticks, never makes up missed ones, and ends at its next wait once the
// shutdown watch changes. A fault thrown out of a tick is contained by the
// panic counters under the loop's name; the loop goes on.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "coordinator/serve/shutdown_watch.h"
#include "coordinator/supervise/panic_counters.h"

namespace quorvane::coordinator {

using TickFactory = std::function<boost::asio::awaitable<void>()>;

// One loop; `name` is static text.
boost::asio::awaitable<void> periodic_loop(std::string_view name,
                                           std::chrono::steady_clock::duration period,
                                           ShutdownReceiver shutdown,
                                           std::shared_ptr<PanicCounters> counters,
                                           TickFactory tick);

// The tick of a loop whose work is not part of this build: it says so once,
// at debug level, and does nothing else.
TickFactory unbuilt_tick(std::string_view name);

class BgTasks {
 public:
  BgTasks() = default;
  BgTasks(const BgTasks&) = delete;
  BgTasks& operator=(const BgTasks&) = delete;
  ~BgTasks();  // aborts every task still running

  // Starts `work` on its own strand of `ex`.
  void spawn(boost::asio::any_io_executor ex, std::string_view name,
             boost::asio::awaitable<void> work);

  // Waits until every task has ended, or `limit` passes; true when all ended.
  boost::asio::awaitable<bool> wait_all(std::chrono::steady_clock::duration limit) const;
  // Cancels every task still running and waits for each to end.
  boost::asio::awaitable<void> abort_and_await();
  // Cancels every task still running without waiting.
  void abort_all();

  std::vector<std::string_view> names() const;
  size_t running() const;

 private:
  struct Task;
  std::vector<std::shared_ptr<Task>> tasks_;
};

}  // namespace quorvane::coordinator

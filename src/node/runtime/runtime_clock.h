// RuntimeClock: the node's clock, shared by the main loop, the drains, the
// wake detector and the cold-load beat, so that tests replace the source of
// time as a whole.
//
//   auto clock = asio_runtime_clock();
//   co_await clock->sleep(std::chrono::seconds(10));
//   auto wall = clock->now_wall();          // since the Unix epoch
//   auto mono = clock->now_monotonic();     // since the process's first reading
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvane::node {

class RuntimeClock {
 public:
  using Duration = std::chrono::nanoseconds;
  virtual ~RuntimeClock() = default;
  // Completes once `d` has passed; honours per-operation cancellation.
  virtual boost::asio::awaitable<void> sleep(Duration d) = 0;
  // Time since the Unix epoch; zero when the wall clock reads earlier.
  virtual Duration now_wall() const = 0;
  // Time since a process-wide start instant fixed at the first reading, on
  // the uptime clock (which does not advance while the machine sleeps).
  virtual Duration now_monotonic() const = 0;
};

// The real clock: the executor's steady timer for sleeps, CLOCK_REALTIME and
// CLOCK_MONOTONIC for the readings.
std::shared_ptr<RuntimeClock> asio_runtime_clock();

// Whole milliseconds since the Unix epoch of the process's wall clock; 0
// when it reads before the epoch.
uint64_t unix_millis_now();

// A clock that moves only when told to, for tests. A sleep is recorded and,
// with auto_advance (the default), moves the clock by its duration and
// completes at once (after yielding to the executor); without it the sleep
// waits until advance() has covered it or it is cancelled.
class ManualRuntimeClock final : public RuntimeClock {
 public:
  explicit ManualRuntimeClock(bool auto_advance = true) : auto_advance_(auto_advance) {}
  boost::asio::awaitable<void> sleep(Duration d) override;
  Duration now_wall() const override;
  Duration now_monotonic() const override;

  void advance(Duration d);
  void set_auto_advance(bool on);
  // Every duration asked of sleep(), in order.
  std::vector<Duration> sleeps() const;
  // Sleeps waiting now (without auto_advance).
  size_t sleeping() const;

 private:
  mutable std::mutex mu_;
  bool auto_advance_;
  Duration mono_{std::chrono::hours(1)};
  Duration wall_{std::chrono::seconds(1'700'000'000)};
  std::vector<Duration> sleeps_;
  size_t sleeping_ = 0;
  uint64_t moves_ = 0;
};

}  // namespace quorvane::node

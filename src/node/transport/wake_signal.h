// WakeSignal: wakes every task waiting on it, and only those. A wake-up given
// while nobody waits is not kept, so a waiter registers first (arm), tests its
// condition, and then waits for the generation it armed at:
//
//   for (;;) {
//     uint64_t seen = signal.arm();
//     if (try_take()) break;
//     co_await signal.wait(seen);   // returns at once if a wake came after arm
//   }
//
// Thread-safe; handlers complete on their own executors. A waiting operation
// honours per-operation cancellation (it then completes early).
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvane::node {

namespace asio = boost::asio;

class WakeSignal {
 public:
  WakeSignal() = default;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;
  ~WakeSignal();

  // The current generation; a later wake_all moves past it.
  uint64_t arm() const;
  // Completes once the generation differs from `seen` (or the wait is
  // cancelled).
  asio::awaitable<void> wait(uint64_t seen);
  // Moves the generation on and completes every pending wait.
  void wake_all();
  // Waits pending now (for tests).
  size_t waiting() const;

 private:
  struct Waiter {
    uint64_t id;
    asio::any_io_executor ex;
    asio::any_completion_handler<void()> handler;
  };
  void start_wait(uint64_t seen, asio::any_io_executor ex,
                  asio::any_completion_handler<void()> handler);
  void cancel_wait(uint64_t id);

  mutable std::mutex mu_;
  uint64_t generation_ = 0;
  uint64_t next_id_ = 0;
  std::vector<Waiter> waiters_;
};

}  // namespace quorvane::node

// TimedMutex<T>: the asynchronous, first-come-first-served lock around a value
// (the coordinator's interior) that counts how long callers waited for it and
// how long they held it. It logs nothing and applies no threshold.
//
//   TimedMutex<Inner> inner{Inner{}};
//   {
//     auto guard = co_await inner.lock();
//     guard->jobs.erase(id);          // mutate; queue frames inside Inner
//   }                                  // hold recorded, next waiter granted
//   double avg_ms = inner.stats().wait_avg_ms();
//
// A `lock()` cancelled while it waits leaves the queue and records nothing.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <utility>

#include "coordinator/state/fifo_mutex.h"

namespace quorvane::coordinator {

// The six counters of a TimedMutex. Each is read on its own with a relaxed
// load; together they are not a consistent snapshot.
struct LockCounters {
  std::atomic<uint64_t> wait_total_ns{0};
  std::atomic<uint64_t> wait_count{0};
  std::atomic<uint64_t> wait_max_ns{0};
  std::atomic<uint64_t> hold_total_ns{0};
  std::atomic<uint64_t> hold_count{0};
  std::atomic<uint64_t> hold_max_ns{0};

  // Nanoseconds from `from` to `to`, 0 when `to` is earlier.
  static uint64_t elapsed_ns(std::chrono::steady_clock::time_point from,
                             std::chrono::steady_clock::time_point to);
  void record_wait(uint64_t ns);
  void record_hold(uint64_t ns);
};

// What the coordinator-health view shows, derived from the counters.
struct LockStats {
  uint64_t acquisitions = 0;
  double wait_avg_ms = 0;
  double wait_max_ms = 0;
  double hold_avg_ms = 0;
  double hold_max_ms = 0;

  static LockStats of(const LockCounters& c);
};

template <class T>
class TimedMutex;

// Exclusive access to the protected value while it lives. Dropping it records
// the hold and then releases the lock to the longest waiter.
template <class T>
class TimedMutexGuard {
 public:
  TimedMutexGuard(TimedMutexGuard&& o) noexcept
      : owner_(std::exchange(o.owner_, nullptr)), acquired_at_(o.acquired_at_) {}
  TimedMutexGuard& operator=(TimedMutexGuard&&) = delete;
  TimedMutexGuard(const TimedMutexGuard&) = delete;
  ~TimedMutexGuard() { release(); }

  T& operator*() const { return owner_->value_; }
  T* operator->() const { return &owner_->value_; }
  std::chrono::steady_clock::time_point acquired_at() const { return acquired_at_; }

  // Early drop: records the hold and releases the lock. Idempotent.
  void release() {
    if (owner_ == nullptr) return;
    auto* o = std::exchange(owner_, nullptr);
    o->counters_.record_hold(
        LockCounters::elapsed_ns(acquired_at_, std::chrono::steady_clock::now()));
    o->mutex_.unlock();
  }

 private:
  friend class TimedMutex<T>;
  TimedMutexGuard(TimedMutex<T>* owner, std::chrono::steady_clock::time_point at)
      : owner_(owner), acquired_at_(at) {}
  TimedMutex<T>* owner_;
  std::chrono::steady_clock::time_point acquired_at_;
};

template <class T>
class TimedMutex {
 public:
  explicit TimedMutex(T value) : value_(std::move(value)) {}
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  // Waits (first come, first served) and returns the guard. Throws
  // boost::system::system_error(operation_aborted) when cancelled while
  // waiting; nothing is recorded then.
  boost::asio::awaitable<TimedMutexGuard<T>> lock() {
    auto start = std::chrono::steady_clock::now();
    if (!mutex_.try_lock()) co_await mutex_.async_lock(boost::asio::use_awaitable);
    counters_.record_wait(LockCounters::elapsed_ns(start, std::chrono::steady_clock::now()));
    co_return TimedMutexGuard<T>(this, std::chrono::steady_clock::now());
  }

  const LockCounters& counters() const { return counters_; }
  LockStats stats() const { return LockStats::of(counters_); }

 private:
  friend class TimedMutexGuard<T>;
  LockCounters counters_;
  FifoMutex mutex_;
  T value_;
};

}  // namespace quorvane::coordinator

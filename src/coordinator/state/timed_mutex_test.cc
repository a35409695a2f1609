#include "coordinator/state/timed_mutex.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <thread>
#include <vector>

namespace quorvane::coordinator {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;

TEST(TimedMutex, UncontendedLockCountsOneAcquisitionAndOneHold) {
  asio::io_context io;
  TimedMutex<int> m(0);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        *g = 7;
        EXPECT_EQ(m.counters().wait_count.load(), 1u);
        EXPECT_EQ(m.counters().hold_count.load(), 0u);  // guard still alive
      },
      asio::detached);
  io.run();
  EXPECT_EQ(m.counters().wait_count.load(), 1u);
  EXPECT_EQ(m.counters().hold_count.load(), 1u);
  EXPECT_LT(m.counters().wait_max_ns.load(), 50'000'000u);
  EXPECT_LT(m.counters().hold_max_ns.load(), 50'000'000u);
  LockStats s = m.stats();
  EXPECT_EQ(s.acquisitions, 1u);
  EXPECT_GE(s.wait_avg_ms, 0.0);
}

TEST(TimedMutex, StatsOfAnUnusedLockAreZero) {
  TimedMutex<int> m(0);
  LockStats s = m.stats();
  EXPECT_EQ(s.acquisitions, 0u);
  EXPECT_EQ(s.wait_avg_ms, 0.0);
  EXPECT_EQ(s.hold_avg_ms, 0.0);
}

TEST(TimedMutex, StatsDeriveMillisecondsFromCounters) {
  LockCounters c;
  c.record_wait(2'000'000);
  c.record_wait(4'000'000);
  c.record_hold(1'000'000);
  LockStats s = LockStats::of(c);
  EXPECT_EQ(s.acquisitions, 2u);
  EXPECT_DOUBLE_EQ(s.wait_avg_ms, 3.0);
  EXPECT_DOUBLE_EQ(s.wait_max_ms, 4.0);
  EXPECT_DOUBLE_EQ(s.hold_avg_ms, 1.0);
  EXPECT_DOUBLE_EQ(s.hold_max_ms, 1.0);
  c.record_wait(1);  // a smaller wait never lowers the maximum
  EXPECT_EQ(c.wait_max_ns.load(), 4'000'000u);
}

TEST(TimedMutex, ElapsedIsZeroWhenTheClockReadsEarlier) {
  auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(LockCounters::elapsed_ns(t, t - 1s), 0u);
  EXPECT_EQ(LockCounters::elapsed_ns(t, t + 1500ns), 1500u);
}

// Waiters are granted the lock in the order in which they began to wait,
// and a waiter's recorded wait covers the holder's hold.
TEST(TimedMutex, WaitersAreGrantedInArrivalOrder) {
  asio::io_context io;
  TimedMutex<std::vector<int>> m({});
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 8; ++i) {
          asio::co_spawn(
              ex,
              [&m, i]() -> asio::awaitable<void> {
                auto g2 = co_await m.lock();
                g2->push_back(i);
              },
              asio::detached);
        }
        asio::steady_timer t(ex, 20ms);
        co_await t.async_wait(asio::use_awaitable);
      },
      asio::detached);
  io.run();
  std::vector<int> order;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        order = *g;
      },
      asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(m.counters().wait_count.load(), 10u);
  EXPECT_EQ(m.counters().hold_count.load(), 10u);
  EXPECT_GE(m.counters().wait_max_ns.load(), 15'000'000u);
  EXPECT_GE(m.counters().hold_max_ns.load(), 15'000'000u);
}

TEST(TimedMutex, CancelledWaitChangesNoCounterAndLeavesTheQueue) {
  asio::io_context io;
  TimedMutex<int> m(0);
  bool cancelled = false;
  bool later_got_lock = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        {
          auto g = co_await m.lock();
          // A waiter that gives up after 5 ms, while the lock is still held.
          asio::steady_timer t(ex, 5ms);
          auto r = co_await (m.lock() || t.async_wait(asio::use_awaitable));
          cancelled = (r.index() == 1);
          EXPECT_EQ(m.counters().wait_count.load(), 1u);
          EXPECT_EQ(m.counters().hold_count.load(), 0u);
        }
        // The cancelled waiter is gone: the next lock is granted at once.
        auto g2 = co_await m.lock();
        later_got_lock = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(later_got_lock);
  EXPECT_EQ(m.counters().wait_count.load(), 2u);
  EXPECT_EQ(m.counters().hold_count.load(), 2u);
}

// Many tasks on several threads: the lock excludes and every acquisition is
// matched by one release.
TEST(TimedMutex, ExcludesAcrossThreads) {
  asio::thread_pool pool(4);
  struct Shared {
    int in = 0;
    int max_in = 0;
    long sum = 0;
  };
  TimedMutex<Shared> m({});
  constexpr int kTasks = 64, kRounds = 50;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(
        pool,
        [&m]() -> asio::awaitable<void> {
          for (int r = 0; r < kRounds; ++r) {
            auto g = co_await m.lock();
            g->in++;
            g->max_in = std::max(g->max_in, g->in);
            g->sum += 1;
            g->in--;
          }
        },
        asio::detached);
  }
  pool.join();
  Shared s;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        s = *g;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(s.max_in, 1);
  EXPECT_EQ(s.sum, long{kTasks} * kRounds);
  EXPECT_EQ(m.counters().wait_count.load(), uint64_t{kTasks} * kRounds + 1);
  EXPECT_EQ(m.counters().hold_count.load(), uint64_t{kTasks} * kRounds + 1);
}

}  // namespace
}  // namespace quorvane::coordinator

// The cost of counting: TimedMutex against the bare FIFO mutex under it, both
// uncontended and with 8 tasks taking turns on one thread.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "coordinator/persist/async_mutex.h"
#include "coordinator/state/timed_mutex.h"

namespace quorvane::coordinator {
namespace {

namespace asio = boost::asio;

void BM_BareFifoMutexUncontended(benchmark::State& state) {
  asio::io_context io;
  FifoMutex m;
  long n = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          if (!m.try_lock()) co_await m.async_lock(asio::use_awaitable);
          benchmark::DoNotOptimize(++n);
          m.unlock();
        }
      },
      asio::detached);
  io.run();
}
BENCHMARK(BM_BareFifoMutexUncontended);

// The bare mutex behind a nested coroutine of the same shape as
// TimedMutex::lock: separates the coroutine frame's cost from the counting's.
asio::awaitable<void> bare_lock(FifoMutex& m) {
  if (!m.try_lock()) co_await m.async_lock(asio::use_awaitable);
}

void BM_BareFifoMutexNestedUncontended(benchmark::State& state) {
  asio::io_context io;
  FifoMutex m;
  long n = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          co_await bare_lock(m);
          benchmark::DoNotOptimize(++n);
          m.unlock();
        }
      },
      asio::detached);
  io.run();
}
BENCHMARK(BM_BareFifoMutexNestedUncontended);

// The persistence layer's async mutex, for comparison.
void BM_PersistAsyncMutexUncontended(benchmark::State& state) {
  asio::io_context io;
  AsyncMutex m;
  long n = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          auto g = co_await m.lock();
          benchmark::DoNotOptimize(++n);
        }
      },
      asio::detached);
  io.run();
}
BENCHMARK(BM_PersistAsyncMutexUncontended);

void BM_TimedMutexUncontended(benchmark::State& state) {
  asio::io_context io;
  TimedMutex<long> m(0);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          auto g = co_await m.lock();
          benchmark::DoNotOptimize(++*g);
        }
      },
      asio::detached);
  io.run();
}
BENCHMARK(BM_TimedMutexUncontended);

constexpr int kTasks = 8;

void BM_BareFifoMutexContended(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    FifoMutex m;
    long n = 0;
    for (int t = 0; t < kTasks; ++t) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            for (int r = 0; r < 100; ++r) {
              if (!m.try_lock()) co_await m.async_lock(asio::use_awaitable);
              ++n;
              co_await asio::post(io, asio::use_awaitable);  // hold across a suspension
              m.unlock();
            }
          },
          asio::detached);
    }
    io.run();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kTasks * 100);
}
BENCHMARK(BM_BareFifoMutexContended);

void BM_PersistAsyncMutexContended(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    AsyncMutex m;
    long n = 0;
    for (int t = 0; t < kTasks; ++t) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            for (int r = 0; r < 100; ++r) {
              auto g = co_await m.lock();
              ++n;
              co_await asio::post(io, asio::use_awaitable);
            }
          },
          asio::detached);
    }
    io.run();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kTasks * 100);
}
BENCHMARK(BM_PersistAsyncMutexContended);

void BM_TimedMutexContended(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    TimedMutex<long> m(0);
    for (int t = 0; t < kTasks; ++t) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            for (int r = 0; r < 100; ++r) {
              auto g = co_await m.lock();
              ++*g;
              co_await asio::post(io, asio::use_awaitable);
            }
          },
          asio::detached);
    }
    io.run();
  }
  state.SetItemsProcessed(state.iterations() * kTasks * 100);
}
BENCHMARK(BM_TimedMutexContended);

}  // namespace
}  // namespace quorvane::coordinator

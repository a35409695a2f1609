// The one asynchronous runtime of the process: an io_context driven by one
// thread per core, plus a pool for blocking work (child processes, file
// I/O). Verbs run as coroutines on it; blocking work goes through
// `spawn_blocking` so no runtime thread ever blocks.
//
//   Runtime rt;
//   Result r = rt.block_on(run(std::move(cli)));
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "cli/error.h"

namespace quorvane::cli {

class Runtime {
 public:
  // `workers` 0 means one per core.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 0);
  // Stops the workers and waits, without a time limit, for blocking work.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& blocking() { return blocking_; }

  // Runs `task` to completion while the calling thread waits. An exception
  // escaping the task is reported by the panic hook and becomes an error.
  Result block_on(boost::asio::awaitable<Result> task);

  // Stops the workers, then waits at most `limit` for blocking work; false
  // when work was still running (the caller is about to end the process).
  bool shutdown_within(std::chrono::milliseconds limit);

 private:
  boost::asio::io_context io_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
  bool abandoned_ = false;
};

// The blocking pool of the running Runtime.
boost::asio::thread_pool& blocking_pool();

// Runs `fn` on the blocking pool and resumes with its result on the caller's
// executor: `R r = co_await spawn_blocking([] { return work(); });`
template <class F>
auto spawn_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
      [](auto handler, F f) {
        auto work = boost::asio::make_work_guard(handler);
        boost::asio::post(blocking_pool(), [h = std::move(handler), f = std::move(f),
                                            work = std::move(work)]() mutable {
          R r = f();
          auto ex = work.get_executor();
          boost::asio::dispatch(
              ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
        });
      },
      boost::asio::use_awaitable, std::move(fn));
}

}  // namespace quorvane::cli

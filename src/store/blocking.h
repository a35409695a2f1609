// Runs blocking work (file I/O, HTTP exchanges) on a pool and resumes the
// awaiting coroutine on its own executor, optionally giving up after a limit.
//
//   auto r = co_await run_blocking(pool_ex, [&] { return read_file(p); });
//   if (!r) ...  // r.error(): kPanicked or kTimedOut
//
// A timed-out wait leaves the work running; it completes into nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

namespace quorvane::store {

enum class BlockingEnd : uint8_t { kPanicked, kTimedOut };

// "the blocking task panicked" / "the blocking task was cancelled".
inline const char* blocking_end_text(BlockingEnd e) {
  return e == BlockingEnd::kPanicked ? "the blocking task panicked"
                                     : "the blocking task was cancelled";
}

// Arguments are taken by reference: no temporary of the caller lives across
// its co_await (GCC 12 mis-copies such temporaries in coroutine frames).
template <class Fn>
auto run_blocking(const boost::asio::any_io_executor& pool, Fn&& fn,
                  std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
  using F = std::decay_t<Fn>;
  using R = std::invoke_result_t<F&>;
  using Out = std::expected<R, BlockingEnd>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Out)>(
      [pool, limit](auto handler, F f) mutable {
        using H = decltype(handler);
        struct State {
          std::mutex mu;
          std::optional<H> handler;
          std::optional<boost::asio::steady_timer> timer;
          boost::asio::any_io_executor home;
        };
        auto st = std::make_shared<State>();
        st->home = boost::asio::get_associated_executor(handler);
        auto work = boost::asio::make_work_guard(st->home);
        st->handler.emplace(std::move(handler));
        auto finish = [st](Out out) {
          std::optional<H> h;
          {
            std::lock_guard lock(st->mu);
            if (st->handler) {
              h.emplace(std::move(*st->handler));
              st->handler.reset();
            }
            if (h && st->timer) st->timer->cancel();
          }
          if (!h) return;
          boost::asio::dispatch(st->home, [h = std::move(*h), out = std::move(out)]() mutable {
            std::move(h)(std::move(out));
          });
        };
        if (limit) {
          std::lock_guard lock(st->mu);
          st->timer.emplace(st->home, *limit);
          st->timer->async_wait([finish](boost::system::error_code ec) {
            if (!ec) finish(std::unexpected(BlockingEnd::kTimedOut));
          });
        }
        boost::asio::post(pool, [f = std::move(f), finish, work = std::move(work)]() mutable {
          std::optional<Out> out;
          try {
            if constexpr (std::is_void_v<R>) {
              f();
              out.emplace();
            } else {
              out.emplace(f());
            }
          } catch (...) {
            out.emplace(std::unexpected(BlockingEnd::kPanicked));
          }
          finish(std::move(*out));
        });
      },
      boost::asio::use_awaitable, std::forward<Fn>(fn));
}

}  // namespace quorvane::store

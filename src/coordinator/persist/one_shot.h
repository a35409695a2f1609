// OneShot<T>: a value handed from any thread to one coroutine that awaits it.
// The awaiting coroutine keeps its executor busy while it waits and resumes
// there; the sender never runs the waiter's code itself.
//
//   auto reply = std::make_shared<OneShot<int>>();
//   std::thread([reply] { reply->set(7); }).detach();
//   int v = co_await reply->wait();
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvane::coordinator {

// The value of a OneShot that carries no data.
struct Done {};

template <class T>
class OneShot {
 public:
  // Hands over the value; later calls are ignored.
  void set(T v) {
    std::unique_lock lock(mu_);
    if (set_) return;
    set_ = true;
    if (!handler_) {
      value_.emplace(std::move(v));
      return;
    }
    auto h = std::move(*handler_);
    handler_.reset();
    auto ex = executor_;
    lock.unlock();
    deliver(ex, std::move(h), std::move(v));
  }

  bool is_set() const {
    std::lock_guard lock(mu_);
    return set_;
  }

  // Waits for the value; call at most once.
  boost::asio::awaitable<T> wait() {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto work = asio::make_work_guard(ex);
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [this, ex](auto handler) {
          std::unique_lock lock(mu_);
          if (value_) {
            T v = std::move(*value_);
            value_.reset();
            lock.unlock();
            deliver(ex, Handler(std::move(handler)), std::move(v));
            return;
          }
          executor_ = ex;
          handler_.emplace(std::move(handler));
        },
        asio::use_awaitable);
  }

 private:
  using Handler = boost::asio::any_completion_handler<void(T)>;

  static void deliver(const boost::asio::any_io_executor& ex, Handler h, T v) {
    boost::asio::post(
        ex, [h = std::move(h), v = std::move(v)]() mutable { std::move(h)(std::move(v)); });
  }

  mutable std::mutex mu_;
  bool set_ = false;
  std::optional<T> value_;
  std::optional<Handler> handler_;
  boost::asio::any_io_executor executor_;
};

}  // namespace quorvane::coordinator

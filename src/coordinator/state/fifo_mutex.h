// FifoMutex: an asynchronous mutex for Asio coroutines that grants the lock to
// waiters strictly in the order in which they began to wait.
//
//   FifoMutex m;
//   co_await m.async_lock(asio::use_awaitable);   // queued behind earlier waiters
//   ...
//   m.unlock();                                   // hands the lock to the next waiter
//
// An uncontended `try_lock` / `async_lock` takes no allocation. A waiter whose
// operation is cancelled (per-operation cancellation, e.g. `||` of awaitables)
// leaves the queue and completes with `operation_aborted`; it never holds the
// lock. Safe to use from several threads of one io_context.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <utility>

namespace quorvane::coordinator {

class FifoMutex {
 public:
  FifoMutex() = default;
  FifoMutex(const FifoMutex&) = delete;
  FifoMutex& operator=(const FifoMutex&) = delete;
  ~FifoMutex() = default;

  // Takes the lock if nobody holds it and nobody waits; never waits.
  bool try_lock();

  // Completes with an empty error_code once the caller holds the lock, or with
  // `operation_aborted` when the wait was cancelled (then the lock is not held).
  template <class Token>
  auto async_lock(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { initiate(std::move(handler)); }, token);
  }

  // Releases the lock; the longest waiter, if any, now holds it.
  void unlock();

 private:
  struct Waiter {
    Waiter* next = nullptr;
    Waiter* prev = nullptr;
    bool queued = false;
    virtual void complete(boost::system::error_code ec) = 0;  // runs on the waiter's executor
    virtual ~Waiter() = default;
  };

  template <class Handler>
  struct WaiterImpl final : Waiter {
    using Executor = boost::asio::associated_executor_t<Handler>;
    WaiterImpl(FifoMutex* m, Handler&& h)
        : mutex(m), handler(std::move(h)), work(boost::asio::get_associated_executor(handler)) {}
    void complete(boost::system::error_code ec) override {
      auto ex = work.get_executor();
      boost::asio::post(ex, [this, ec]() {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.clear();
        Handler h = std::move(handler);
        delete this;
        std::move(h)(ec);
      });
    }
    FifoMutex* mutex;
    Handler handler;
    boost::asio::executor_work_guard<Executor> work;
  };

  struct CancelHandler {
    FifoMutex* mutex;
    Waiter* waiter;
    void operator()(boost::asio::cancellation_type type) {
      if (type == boost::asio::cancellation_type::none) return;
      mutex->cancel(waiter);
    }
  };

  template <class Handler>
  void initiate(Handler handler) {
    {
      std::unique_lock lk(mu_);
      if (!locked_) {
        locked_ = true;
        lk.unlock();
        auto ex = boost::asio::get_associated_executor(handler);
        boost::asio::post(
            ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
        return;
      }
    }
    auto* w = new WaiterImpl<Handler>(this, std::move(handler));
    auto slot = boost::asio::get_associated_cancellation_slot(w->handler);
    std::lock_guard lk(mu_);
    if (!locked_) {  // released meanwhile: the lock is ours
      locked_ = true;
      w->complete({});
      return;
    }
    push(w);
    if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{this, w});
  }

  void push(Waiter* w);
  void cancel(Waiter* w);

  std::mutex mu_;
  bool locked_ = false;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

}  // namespace quorvane::coordinator

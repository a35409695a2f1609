// Watch: a latest-value channel. The sender replaces the value; any number
// of receivers read the latest one and wait for the next change.
//
//   auto [tx, rx] = make_watch<uint64_t>(0);
//   tx.modify([](uint64_t& g) { ++g; });
//   co_await rx.changed();  // true once a newer value is there
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <utility>

#include "node/transport/wake_signal.h"

namespace quorvane::node {

namespace internal {
template <class T>
struct WatchState {
  std::mutex mu;
  T value;
  uint64_t version = 0;
  WakeSignal wake;
};
}  // namespace internal

template <class T>
class WatchTx {
 public:
  explicit WatchTx(std::shared_ptr<internal::WatchState<T>> s) : s_(std::move(s)) {}
  void send_replace(T v) {
    T old;
    {
      std::lock_guard g(s_->mu);
      old = std::exchange(s_->value, std::move(v));
      ++s_->version;
    }
    s_->wake.wake_all();
  }
  template <class F>
  void modify(F&& f) {
    {
      std::lock_guard g(s_->mu);
      f(s_->value);
      ++s_->version;
    }
    s_->wake.wake_all();
  }

 private:
  std::shared_ptr<internal::WatchState<T>> s_;
};

template <class T>
class WatchRx {
 public:
  explicit WatchRx(std::shared_ptr<internal::WatchState<T>> s) : s_(std::move(s)) {}
  // The latest value; marks it seen.
  T borrow_and_update() {
    std::lock_guard g(s_->mu);
    seen_ = s_->version;
    return s_->value;
  }
  T borrow() const {
    std::lock_guard g(s_->mu);
    return s_->value;
  }
  bool has_changed() const {
    std::lock_guard g(s_->mu);
    return s_->version != seen_;
  }
  // Waits until a value newer than the last one seen arrives.
  asio::awaitable<void> changed() {
    for (;;) {
      uint64_t gen = s_->wake.arm();
      if (has_changed()) co_return;
      co_await s_->wake.wait(gen);
    }
  }

 private:
  std::shared_ptr<internal::WatchState<T>> s_;
  uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchTx<T>, WatchRx<T>> make_watch(T initial) {
  auto s = std::make_shared<internal::WatchState<T>>();
  s->value = std::move(initial);
  return {WatchTx<T>(s), WatchRx<T>(s)};
}

// A signal given once; waiters that start later still see it.
class OnceSignal {
 public:
  void fire() {
    {
      std::lock_guard g(mu_);
      fired_ = true;
    }
    wake_.wake_all();
  }
  bool fired() const {
    std::lock_guard g(mu_);
    return fired_;
  }
  asio::awaitable<void> wait() {
    for (;;) {
      uint64_t gen = wake_.arm();
      if (fired()) co_return;
      co_await wake_.wait(gen);
    }
  }

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  WakeSignal wake_;
};

}  // namespace quorvane::node

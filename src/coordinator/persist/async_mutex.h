// AsyncMutex: a mutex that coroutines wait for without blocking their thread;
// waiters get it in arrival order. The guard may be held across co_await.
//
//   auto guard = co_await mu.lock();
//   co_await store.put(key, bytes);   // still held
#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>

#include "coordinator/persist/one_shot.h"

namespace quorvane::coordinator {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : mu_(std::exchange(o.mu_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        mu_ = std::exchange(o.mu_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (auto* m = std::exchange(mu_, nullptr)) m->release();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mu_(m) {}
    AsyncMutex* mu_ = nullptr;
  };

  boost::asio::awaitable<Guard> lock() {
    std::shared_ptr<OneShot<Done>> wait;
    {
      std::lock_guard l(mu_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
      wait = std::make_shared<OneShot<Done>>();
      waiters_.push_back(wait);
    }
    co_await wait->wait();  // ownership is handed over by release()
    co_return Guard(this);
  }

 private:
  void release() {
    std::shared_ptr<OneShot<Done>> next;
    {
      std::lock_guard l(mu_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->set(Done{});
  }

  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::shared_ptr<OneShot<Done>>> waiters_;
};

}  // namespace quorvane::coordinator

// Notifier: wakes every task of one strand waiting on it. Like WakeSignal,
// but a waiter is a plain timer, so a wait composes with other operations
// (a || b) and per-operation cancellation.
//
//   for (;;) {
//     uint64_t seen = n.arm();
//     if (ready()) break;
//     co_await n.wait(seen);
//   }
#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <vector>

namespace quorvane::node::peer {

namespace asio = boost::asio;

class Notifier {
 public:
  uint64_t arm() const { return generation_; }
  // Completes once notify() ran after arm() returned `seen`.
  asio::awaitable<void> wait(uint64_t seen) {
    if (generation_ != seen) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    waiters_.push_back(&t);
    struct Leave {
      std::vector<asio::steady_timer*>& w;
      asio::steady_timer* t;
      ~Leave() { w.erase(std::remove(w.begin(), w.end(), t), w.end()); }
    } leave{waiters_, &t};
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  void notify() {
    ++generation_;
    for (auto* t : waiters_) t->cancel();
  }
  // Historical name shared with WakeSignal.
  void wake_all() { notify(); }

 private:
  uint64_t generation_ = 0;
  std::vector<asio::steady_timer*> waiters_;
};

}  // namespace quorvane::node::peer

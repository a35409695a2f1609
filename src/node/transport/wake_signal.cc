#include "node/transport/wake_signal.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane::node {

namespace {
// Completes a stored handler on its own executor, never inline.
void complete(const asio::any_io_executor& ex, asio::any_completion_handler<void()> h) {
  asio::post(ex, [h = std::move(h)]() mutable { std::move(h)(); });
}
}  // namespace

WakeSignal::~WakeSignal() { wake_all(); }

uint64_t WakeSignal::arm() const {
  std::lock_guard g(mu_);
  return generation_;
}

size_t WakeSignal::waiting() const {
  std::lock_guard g(mu_);
  return waiters_.size();
}

void WakeSignal::start_wait(uint64_t seen, asio::any_io_executor ex,
                            asio::any_completion_handler<void()> handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  uint64_t id = 0;
  {
    std::lock_guard g(mu_);
    if (generation_ != seen) {
      // Woken between arm and wait: complete at once.
    } else {
      id = ++next_id_;
      if (slot.is_connected()) {
        slot.assign([this, id](asio::cancellation_type) { cancel_wait(id); });
      }
      waiters_.push_back(Waiter{id, ex, std::move(handler)});
      return;
    }
  }
  complete(ex, std::move(handler));
}

void WakeSignal::cancel_wait(uint64_t id) {
  // Boost 1.81's any_completion_handler move assignment recurses without
  // end (it re-wraps its lvalue argument), so handlers here are only ever
  // moved by construction or exchanged with swap(), never assigned.
  asio::any_completion_handler<void()> h;
  asio::any_io_executor ex;
  {
    std::lock_guard g(mu_);
    for (size_t i = 0; i < waiters_.size(); ++i) {
      if (waiters_[i].id != id) continue;
      h.swap(waiters_[i].handler);
      ex = waiters_[i].ex;
      // Close the gap keeping the others' order, then drop the empty last slot.
      for (size_t j = i; j + 1 < waiters_.size(); ++j) {
        waiters_[j].id = waiters_[j + 1].id;
        waiters_[j].ex = waiters_[j + 1].ex;
        waiters_[j].handler.swap(waiters_[j + 1].handler);
      }
      waiters_.pop_back();
      break;
    }
  }
  if (h) {
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) slot.clear();
    complete(ex, std::move(h));
  }
}

asio::awaitable<void> WakeSignal::wait(uint64_t seen) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, seen](auto handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        start_wait(seen, std::move(ex), asio::any_completion_handler<void()>(std::move(handler)));
      },
      asio::use_awaitable);
}

void WakeSignal::wake_all() {
  std::vector<Waiter> woken;
  {
    std::lock_guard g(mu_);
    ++generation_;
    woken.swap(waiters_);
  }
  for (auto& w : woken) {
    auto slot = asio::get_associated_cancellation_slot(w.handler);
    if (slot.is_connected()) slot.clear();
    complete(w.ex, std::move(w.handler));
  }
}

}  // namespace quorvane::node

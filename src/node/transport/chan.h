// Chan: an unbounded many-producer, one-consumer queue between tasks and
// threads. A send never waits; it fails (handing the value back) once the
// receiver is gone. The receiver sees the end once every sender is gone and
// the queue is empty.
//
//   auto [tx, rx] = make_chan<TrainMsg>();
//   if (auto back = tx.send(std::move(m)); !back) lost(std::move(back.error()));
//   while (auto m = co_await rx.recv()) { ... }
//
// WeakSender holds the queue without keeping it open for the receiver; it is
// upgraded to a Sender for each use.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "node/transport/wake_signal.h"

namespace quorvane::node {

namespace internal {
template <class T>
struct ChanState {
  std::mutex mu;
  std::deque<T> items;
  size_t senders = 0;
  bool receiver_alive = true;
  WakeSignal wake;
};
}  // namespace internal

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<internal::ChanState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `v`, or hands it back when the receiver is gone (or this sender
  // is empty).
  std::expected<void, T> send(T v) const {
    if (!s_) return std::unexpected(std::move(v));
    {
      std::lock_guard g(s_->mu);
      if (!s_->receiver_alive) return std::unexpected(std::move(v));
      s_->items.push_back(std::move(v));
    }
    s_->wake.wake_all();
    return {};
  }
  // Whether the receiver is gone.
  bool closed() const {
    if (!s_) return true;
    std::lock_guard g(s_->mu);
    return !s_->receiver_alive;
  }
  explicit operator bool() const { return s_ != nullptr; }
  // Two senders are the same queue.
  bool same_queue(const Sender& o) const { return s_ && s_ == o.s_; }
  const void* queue_id() const { return s_.get(); }
  void reset() {
    if (!s_) return;
    bool last = false;
    {
      std::lock_guard g(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->wake.wake_all();
    s_.reset();
  }
  std::shared_ptr<internal::ChanState<T>> state() const { return s_; }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard g(s_->mu);
    ++s_->senders;
  }
  std::shared_ptr<internal::ChanState<T>> s_;
};

template <class T>
class WeakSender {
 public:
  WeakSender() = default;
  explicit WeakSender(const Sender<T>& s) : s_(s.state()) {}
  // A sender, or nothing once the receiver is gone.
  std::optional<Sender<T>> upgrade() const {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    {
      std::lock_guard g(s->mu);
      if (!s->receiver_alive) return std::nullopt;
    }
    return Sender<T>(std::move(s));
  }

 private:
  std::weak_ptr<internal::ChanState<T>> s_;
};

// What a non-waiting take found.
enum class TryRecv { kItem, kEmpty, kDisconnected };

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<internal::ChanState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Receiver() { close(); }

  // The next item without waiting; `status` says empty or disconnected
  // (every sender gone and nothing queued) when there is none.
  std::optional<T> try_recv(TryRecv* status = nullptr) {
    if (!s_) {
      if (status) *status = TryRecv::kDisconnected;
      return std::nullopt;
    }
    std::lock_guard g(s_->mu);
    if (!s_->items.empty()) {
      T v = std::move(s_->items.front());
      s_->items.pop_front();
      if (status) *status = TryRecv::kItem;
      return v;
    }
    if (status) *status = s_->senders == 0 ? TryRecv::kDisconnected : TryRecv::kEmpty;
    return std::nullopt;
  }

  // The next item, waiting for one; nothing once every sender is gone and
  // the queue is empty.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      if (!s_) co_return std::nullopt;
      uint64_t seen = s_->wake.arm();
      TryRecv st;
      if (auto v = try_recv(&st)) co_return v;
      if (st == TryRecv::kDisconnected) co_return std::nullopt;
      co_await s_->wake.wait(seen);
    }
  }

  // Whether every sender is gone (items may still be queued).
  bool senders_gone() const {
    if (!s_) return true;
    std::lock_guard g(s_->mu);
    return s_->senders == 0;
  }
  size_t queued() const {
    if (!s_) return 0;
    std::lock_guard g(s_->mu);
    return s_->items.size();
  }
  // The signal woken by every send, by the last sender leaving, and by
  // poke(); lets a consumer wait for the queue and other events at once.
  WakeSignal* signal() const { return s_ ? &s_->wake : nullptr; }
  // Ends the queue for senders: later sends fail; queued items are dropped.
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard g(s_->mu);
      s_->receiver_alive = false;
      dropped.swap(s_->items);
    }
    s_->wake.wake_all();
    s_.reset();
  }
  explicit operator bool() const { return s_ != nullptr; }
  std::shared_ptr<internal::ChanState<T>> state() const { return s_; }

 private:
  std::shared_ptr<internal::ChanState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_chan() {
  auto s = std::make_shared<internal::ChanState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace quorvane::node

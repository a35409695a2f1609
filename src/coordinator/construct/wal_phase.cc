#include "coordinator/construct/wal_phase.h"

#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane::coordinator {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

void WalAppendGate::Guard::release() {
  auto* g = std::exchange(gate_, nullptr);
  if (g == nullptr) return;
  std::deque<std::shared_ptr<OneShot<Done>>> wake;
  {
    std::lock_guard lock(g->mu_);
    if (shared_) {
      --g->readers_;
    } else {
      g->writer_ = false;
    }
    g->grant_locked(wake);
  }
  for (auto& w : wake) w->set(Done{});
}

void WalAppendGate::grant_locked(std::deque<std::shared_ptr<OneShot<Done>>>& wake) {
  while (!waiters_.empty() && !writer_) {
    Waiter& w = waiters_.front();
    if (w.shared) {
      ++readers_;
    } else {
      if (readers_ != 0) break;
      writer_ = true;
    }
    wake.push_back(std::move(w.go));
    waiters_.pop_front();
  }
}

asio::awaitable<WalAppendGate::Guard> WalAppendGate::shared() {
  std::shared_ptr<OneShot<Done>> go;
  {
    std::lock_guard lock(mu_);
    if (!writer_ && waiters_.empty()) {
      ++readers_;
      co_return Guard(this, true);
    }
    go = std::make_shared<OneShot<Done>>();
    waiters_.push_back(Waiter{true, go});
  }
  co_await go->wait();
  co_return Guard(this, true);
}

asio::awaitable<WalAppendGate::Guard> WalAppendGate::exclusive() {
  std::shared_ptr<OneShot<Done>> go;
  {
    std::lock_guard lock(mu_);
    if (!writer_ && readers_ == 0 && waiters_.empty()) {
      writer_ = true;
      co_return Guard(this, false);
    }
    go = std::make_shared<OneShot<Done>>();
    waiters_.push_back(Waiter{false, go});
  }
  co_await go->wait();
  co_return Guard(this, false);
}

void WalPhase::Entry::exit() {
  auto* p = std::exchange(phase_, nullptr);
  if (p == nullptr) return;
  if (std::exchange(locked_, false)) p->flush_lock_.unlock();
  p->in_flight_.fetch_sub(1, std::memory_order_acq_rel);
}

asio::awaitable<WalPhase::Entry> WalPhase::enter() {
  in_flight_.fetch_add(1, std::memory_order_acq_rel);
  Entry entry(this, false);
  if (flush_lock_.try_lock()) {
    entry.locked_ = true;
    co_return entry;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, lock_wait_);
  auto won = co_await (flush_lock_.async_lock(asio::use_awaitable) ||
                       timer.async_wait(asio::use_awaitable));
  if (won.index() == 0) {
    entry.locked_ = true;
  } else {
    spdlog::warn("flush lock busy — this flush writes its snapshots and compacts nothing");
  }
  co_return entry;
}

asio::awaitable<std::optional<WalMark>> WalPhase::wal_mark(BillingSection* billing) {
  if (billing != nullptr && billing->unknown()) co_await billing->read_files();
  if (!wal_) co_return std::nullopt;
  auto gate = co_await gate_.exclusive();
  auto mark = co_await wal_->mark();
  gate.release();
  if (!mark) {
    spdlog::warn("WAL mark failed — this flush keeps the whole WAL; error={}",
                 mark.error().message);
    co_return std::nullopt;
  }
  if (in_flight_.load(std::memory_order_acquire) > 1) {
    spdlog::info("another flush is in flight — this flush compacts nothing");
    co_return std::nullopt;
  }
  co_return *mark;
}

asio::awaitable<void> WalPhase::save_until(BillingSection* billing, std::optional<WalMark> mark) {
  // Without a billing section its events live only in the log: never
  // shorten it then.
  if (billing == nullptr) co_return;
  if (!co_await billing->save_snapshots()) {
    spdlog::error("snapshot save failed — holding the WAL rather than compacting it");
    co_return;
  }
  if (auto file = billing->unknown()) {
    spdlog::debug("a billing file is unknown — the WAL is held; file={}", *file);
    co_return;
  }
  if (!wal_ || !mark) co_return;
  auto done = co_await wal_->compact_to(*mark);
  if (!done) {
    spdlog::warn("WAL compaction after snapshot failed; error={}", done.error().message);
  }
}

}  // namespace quorvane::coordinator

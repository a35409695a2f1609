// The billing phase of the durable flush: the flush lock, the count of
// flushes in flight, the write-ahead log's append gate, the mark and the
// compaction. The log is compacted only to a mark taken before the billing
// snapshots, only by the flush that held the flush lock, only when no other
// flush was running at the mark, and only when every snapshot was saved and
// every billing file is known. Every failure keeps the log longer, never
// shorter.
//
//   auto entry = co_await phase.enter();          // counts in, waits <= 5 s
//   auto mark = entry.locked() ? co_await phase.wal_mark(billing) : std::nullopt;
//   co_await phase.save_until(billing, mark);
//   entry.exit();                                 // unlock, count out
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "coordinator/construct/seams.h"
#include "coordinator/persist/one_shot.h"
#include "coordinator/persist/wal.h"
#include "coordinator/state/fifo_mutex.h"

namespace quorvane::coordinator {

// Billing appends hold it shared; the mark holds it exclusive, so no append
// is half done when the mark is taken. Waiters are served in arrival order.
class WalAppendGate {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)), shared_(o.shared_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { release(); }
    void release();

   private:
    friend class WalAppendGate;
    Guard(WalAppendGate* g, bool shared) : gate_(g), shared_(shared) {}
    WalAppendGate* gate_ = nullptr;
    bool shared_ = true;
  };
  boost::asio::awaitable<Guard> shared();
  boost::asio::awaitable<Guard> exclusive();

 private:
  struct Waiter {
    bool shared;
    std::shared_ptr<OneShot<Done>> go;
  };
  void grant_locked(std::deque<std::shared_ptr<OneShot<Done>>>& wake);
  std::mutex mu_;
  uint64_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

class WalPhase {
 public:
  static constexpr std::chrono::milliseconds kFlushLockWait{5000};

  explicit WalPhase(std::optional<Wal> wal, std::chrono::milliseconds lock_wait = kFlushLockWait)
      : wal_(std::move(wal)), lock_wait_(lock_wait) {}

  // Counted in from `enter` to `exit` (or destruction); holds the flush
  // lock when it got it within the wait.
  class Entry {
   public:
    Entry(Entry&& o) noexcept
        : phase_(std::exchange(o.phase_, nullptr)), locked_(std::exchange(o.locked_, false)) {}
    Entry& operator=(Entry&&) = delete;
    ~Entry() { exit(); }
    bool locked() const { return locked_; }
    void exit();

   private:
    friend class WalPhase;
    Entry(WalPhase* p, bool locked) : phase_(p), locked_(locked) {}
    WalPhase* phase_;
    bool locked_;
  };

  // Counts this flush in, then waits for the flush lock at most the lock
  // wait; logs "flush lock busy ..." when the wait runs out.
  boost::asio::awaitable<Entry> enter();

  // Only with the flush lock held. Reads unknown billing files again, then
  // marks the log under the append gate; no mark without a log, on a failed
  // mark, or while another flush is in flight.
  boost::asio::awaitable<std::optional<WalMark>> wal_mark(BillingSection* billing);

  // Saves the billing snapshots and, when allowed, compacts to `mark`.
  // Without a billing section nothing is saved and the log is kept whole.
  boost::asio::awaitable<void> save_until(BillingSection* billing, std::optional<WalMark> mark);

  uint64_t in_flight() const { return in_flight_.load(std::memory_order_acquire); }
  WalAppendGate& append_gate() { return gate_; }
  const std::optional<Wal>& wal() const { return wal_; }

 private:
  std::optional<Wal> wal_;
  std::chrono::milliseconds lock_wait_;
  FifoMutex flush_lock_;
  std::atomic<uint64_t> in_flight_{0};
  WalAppendGate gate_;
};

}  // namespace quorvane::coordinator

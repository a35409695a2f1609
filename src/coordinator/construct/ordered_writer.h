// OrderedWriter: keeps concurrent saves of one stored object in order. A
// saver takes a ticket while it holds the lock under which it copied the
// value; puts then run one at a time, and a put whose ticket is older than
// the last one stored is skipped, so an older copy never lands over a newer
// one however the saves interleave.
//
//   uint64_t t;  std::vector<uint8_t> bytes;
//   { auto g = co_await inner.lock(); bytes = encode(g->table); t = writer.ticket(); }
//   auto r = co_await writer.put(store, "registry/membership.json", t, bytes);
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>

#include "coordinator/persist/async_mutex.h"
#include "store/store.h"

namespace quorvane::coordinator {

class OrderedWriter {
 public:
  // Take it under the lock that guarded the copy being saved.
  uint64_t ticket() { return next_.fetch_add(1, std::memory_order_acq_rel) + 1; }

  // Puts `bytes` at `key` unless a newer ticket was stored already (then
  // success, nothing written).
  boost::asio::awaitable<store::StoreResult<void>> put(store::Store& store, std::string key,
                                                       uint64_t ticket,
                                                       std::span<const uint8_t> bytes);

  // The newest ticket stored so far (0 = none).
  uint64_t stored() const { return stored_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> next_{0};
  AsyncMutex write_mu_;
  std::atomic<uint64_t> stored_{0};
};

}  // namespace quorvane::coordinator

#include "coordinator/construct/ordered_writer.h"

namespace quorvane::coordinator {

boost::asio::awaitable<store::StoreResult<void>> OrderedWriter::put(
    store::Store& store, std::string key, uint64_t ticket, std::span<const uint8_t> bytes) {
  auto guard = co_await write_mu_.lock();
  if (ticket <= stored_.load(std::memory_order_acquire)) co_return store::StoreResult<void>{};
  auto r = co_await store.put(std::move(key), bytes);
  if (r) stored_.store(ticket, std::memory_order_release);
  co_return r;
}

}  // namespace quorvane::coordinator

// DurableJson<T>: a table held in memory and stored whole, as one compact
// JSON object, under one key of the store. It never acts on a stored copy it
// could not read: when load() fails, the table starts empty and refuses every
// write, so the stored copy survives for recovery. Without a store the table
// lives in memory only and is always writable.
//
//   DurableJson<Sessions> sessions("auth/sessions.json", store);
//   co_await sessions.load();                                     // once, at start
//   auto r = co_await sessions.mutate([&](Sessions& s) { s.add(x); });
//   if (!r) ...   // refused, or the put failed (the change stays in memory)
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <utility>

#include "coordinator/persist/async_mutex.h"
#include "coordinator/persist/store.h"
#include "wire/wire.h"

namespace quorvane::coordinator {

namespace internal {
void log_durable_read_failed(std::string_view uri, const StoreError& e);
void log_durable_corrupt(std::string_view uri, const wire::Error& e);
StoreError durable_write_refusal(std::string_view uri);
}  // namespace internal

template <class T>
class DurableJson {
 public:
  DurableJson(std::string uri, std::shared_ptr<Store> store)
      : uri_(std::move(uri)), store_(std::move(store)), loaded_(store_ == nullptr) {}

  // Reads the stored copy once. Absent: the table is empty and writable.
  // Parsed: it replaces the in-memory value. Unreadable or unparsable: logged,
  // and every write is refused until a restart reads it.
  boost::asio::awaitable<void> load() {
    if (!store_) co_return;
    std::string key = uri_;
    auto got = co_await store_->get(std::move(key));
    if (!got) {
      if (got.error().kind == StoreError::Kind::kNotFound) {
        loaded_.store(true, std::memory_order_release);
      } else {
        internal::log_durable_read_failed(uri_, got.error());
      }
      co_return;
    }
    auto parsed = wire::from_json<T>(
        std::string_view(reinterpret_cast<const char*>(got->data()), got->size()));
    if (!parsed) {
      internal::log_durable_corrupt(uri_, parsed.error());
      co_return;
    }
    {
      auto guard = co_await data_mu_.lock();
      data_ = std::move(*parsed);
    }
    loaded_.store(true, std::memory_order_release);
  }

  bool loaded() const { return loaded_.load(std::memory_order_acquire); }

  // Runs `f` on the value under the data lock and returns its result.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, const T&>> read(F f) {
    auto guard = co_await data_mu_.lock();
    co_return f(std::as_const(data_));
  }

  // Applies `change` and stores the whole table. Refused, changing nothing,
  // while the table is not known to match its stored copy.
  template <class F>
  boost::asio::awaitable<StoreResult<void>> mutate(F change) {
    if (!loaded()) co_return std::unexpected(internal::durable_write_refusal(uri_));
    auto guard = co_await data_mu_.lock();
    change(data_);
    if (!store_) co_return StoreResult<void>{};
    std::string text = wire::to_json(data_);
    std::vector<uint8_t> bytes(text.begin(), text.end());
    const uint64_t seq = write_seq_.fetch_add(1, std::memory_order_relaxed) + 1;
    auto write_guard = co_await write_mu_.lock();
    std::string key = uri_;
    auto put = co_await store_->put(std::move(key), std::move(bytes));
    if (put) last_written_ = seq;
    co_return put;
  }

  const std::string& uri() const { return uri_; }

 private:
  std::string uri_;
  std::shared_ptr<Store> store_;
  AsyncMutex data_mu_;
  T data_{};
  std::atomic<uint64_t> write_seq_{0};
  AsyncMutex write_mu_;
  uint64_t last_written_ = 0;  // under write_mu_
  std::atomic<bool> loaded_;
};

}  // namespace quorvane::coordinator

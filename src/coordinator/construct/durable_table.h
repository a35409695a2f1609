// DurableTable<T>: a table held in memory and stored whole, as compact JSON,
// under one key of the state store. It never acts on a stored copy it could
// not read: after a failed load the table stays empty and refuses every
// write (PersistedRecordUnavailable) until a restart reads it. Without a
// store it lives in memory only and is always writable. Saves are ordered:
// an older copy is never stored over a newer one.
//
//   DurableTable<ApiKeyTable> keys("auth/api-keys.json", store);
//   co_await keys.load();                                      // once, at boot
//   co_await keys.mutate([&](ApiKeyTable& t) { t[hash] = rec; });
//   auto r = co_await keys.save();                             // the flush
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "coordinator/construct/ordered_writer.h"
#include "coordinator/persist/async_mutex.h"
#include "store/store.h"
#include "wire/wire.h"

namespace quorvane::coordinator {

namespace internal {
void log_table_read_failed(std::string_view uri, const store::StoreError& e);
void log_table_corrupt(std::string_view uri, const wire::Error& e);
// The refusal of a write to a table that is not a faithful view: an Io
// error whose text is the PersistedRecordUnavailable message of the key.
store::StoreError table_write_refusal(std::string_view uri);
}  // namespace internal

template <class T>
class DurableTable {
 public:
  using Parse = std::function<std::expected<T, wire::Error>(std::string_view)>;

  DurableTable(std::string uri, std::shared_ptr<store::Store> store, Parse parse = default_parse)
      : uri_(std::move(uri)),
        store_(std::move(store)),
        parse_(std::move(parse)),
        faithful_(store_ == nullptr) {}

  // Absent: empty and writable. Parsed: replaces the contents. A store
  // error or bytes that do not parse: logged at ERROR, empty, writes refused.
  boost::asio::awaitable<void> load() {
    if (!store_) co_return;
    auto got = co_await store_->get(uri_);
    if (!got) {
      if (got.error().kind == store::StoreError::Kind::kNotFound) {
        faithful_.store(true, std::memory_order_release);
      } else {
        internal::log_table_read_failed(uri_, got.error());
      }
      co_return;
    }
    auto parsed = parse_(std::string_view(reinterpret_cast<const char*>(got->data()), got->size()));
    if (!parsed) {
      internal::log_table_corrupt(uri_, parsed.error());
      co_return;
    }
    {
      auto guard = co_await mu_.lock();
      data_ = std::move(*parsed);
    }
    faithful_.store(true, std::memory_order_release);
  }

  // Whether the table is known to match its stored copy.
  bool faithful() const { return faithful_.load(std::memory_order_acquire); }

  // Runs `f` on the contents under the table's lock.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, const T&>> read(F f) {
    auto guard = co_await mu_.lock();
    co_return f(std::as_const(data_));
  }

  // Applies `change` (refused while not faithful) and stores the table.
  template <class F>
  boost::asio::awaitable<store::StoreResult<void>> mutate(F change) {
    if (!faithful()) co_return std::unexpected(internal::table_write_refusal(uri_));
    {
      auto guard = co_await mu_.lock();
      change(data_);
    }
    co_return co_await save();
  }

  // Stores the whole table; nothing without a store; refused while not
  // faithful. The copy is taken under the lock, the put runs outside it.
  boost::asio::awaitable<store::StoreResult<void>> save() {
    if (!store_) co_return store::StoreResult<void>{};
    if (!faithful()) co_return std::unexpected(internal::table_write_refusal(uri_));
    std::string text;
    uint64_t ticket = 0;
    {
      auto guard = co_await mu_.lock();
      text = wire::to_json(data_);
      ticket = writer_.ticket();
    }
    std::vector<uint8_t> bytes(text.begin(), text.end());
    co_return co_await writer_.put(*store_, uri_, ticket, bytes);
  }

  const std::string& uri() const { return uri_; }

  static std::expected<T, wire::Error> default_parse(std::string_view text) {
    return wire::from_json<T>(text);
  }

 private:
  std::string uri_;
  std::shared_ptr<store::Store> store_;
  Parse parse_;
  AsyncMutex mu_;
  T data_{};
  OrderedWriter writer_;
  std::atomic<bool> faithful_;
};

}  // namespace quorvane::coordinator

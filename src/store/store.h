// Store: whole byte objects kept under text keys, shared by many tasks.
//
//   std::shared_ptr<Store> s = std::make_shared<LocalDiskStore>(root, pool.get_executor());
//   co_await s->put("job/weights/best/v=3/stage=0/replica=1.bin", bytes);
//   StoreResult<std::vector<uint8_t>> b = co_await s->get(key);
//
// Every key and prefix is screened (screen_uri) before a store touches it.
// `get` of a missing key is NotFound with the caller's key; `put` replaces;
// `remove` of a missing key succeeds; `list` treats the prefix as whole
// segments and returns full keys in no promised order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "store/store_error.h"

namespace quorvane::store {

class Store {
 public:
  virtual ~Store() = default;

  // `data` is borrowed until the returned operation completes.
  virtual boost::asio::awaitable<StoreResult<void>> put(std::string key,
                                                        std::span<const uint8_t> data) = 0;
  virtual boost::asio::awaitable<StoreResult<std::vector<uint8_t>>> get(std::string key) = 0;
  virtual boost::asio::awaitable<StoreResult<std::vector<std::string>>> list(
      std::string prefix) = 0;
  // The interface's delete slot (a C++ keyword, hence the name).
  virtual boost::asio::awaitable<StoreResult<void>> remove(std::string key) = 0;
};

}  // namespace quorvane::store

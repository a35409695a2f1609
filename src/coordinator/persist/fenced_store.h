// FencedStore: the coordinator's object-store handle. Its writes (put and
// remove) pass the write fence with seam DurableStore and run in a task of
// their own, so a caller that stops waiting never cuts a write short and a
// closing fence waits for it; its reads pass straight through and keep
// working after the fence closed.
//
//   auto store = std::make_shared<FencedStore>(inner, fence);
//   auto r = co_await store->put("jobs/driven-resume.json", bytes);
//   // after close: r.error().kind == kIo, r.error().io.stopped == Seam::kDurableStore
#pragma once

#include <memory>

#include "coordinator/persist/store.h"
#include "coordinator/persist/write_fence.h"

namespace quorvane::coordinator {

class FencedStore final : public Store {
 public:
  FencedStore(std::shared_ptr<Store> inner, WriteFence fence)
      : inner_(std::move(inner)), fence_(std::move(fence)) {}

  boost::asio::awaitable<StoreResult<void>> put(std::string key,
                                                std::vector<uint8_t> bytes) override;
  boost::asio::awaitable<StoreResult<std::vector<uint8_t>>> get(std::string key) override;
  boost::asio::awaitable<StoreResult<std::vector<std::string>>> list(std::string prefix) override;
  boost::asio::awaitable<StoreResult<void>> remove(std::string key) override;

  const std::shared_ptr<Store>& inner() const { return inner_; }

 private:
  std::shared_ptr<Store> inner_;
  WriteFence fence_;
};

}  // namespace quorvane::coordinator

// FencedStore: the coordinator's object-store handle. Its writes (put and
// remove) pass the write fence with seam DurableStore and run in a task of
// their own, so a caller that stops waiting never cuts a write short and a
// closing fence waits for it; its reads pass straight through and keep
// working after the fence closed.
//
//   auto store = std::make_shared<FencedStore>(inner, fence);
//   auto r = co_await store->put("jobs/driven-resume.json", bytes);
//   // after close: r.error().kind == kIo, stopped_seam(r.error().io) == Seam::kDurableStore
#pragma once

#include <memory>
#include <span>

#include "coordinator/persist/write_fence.h"
#include "store/store.h"

namespace quorvane::coordinator {

class FencedStore final : public store::Store {
 public:
  FencedStore(std::shared_ptr<store::Store> inner, WriteFence fence)
      : inner_(std::move(inner)), fence_(std::move(fence)) {}

  // The bytes are copied: the write may outlive a caller that stops waiting.
  boost::asio::awaitable<store::StoreResult<void>> put(std::string key,
                                                       std::span<const uint8_t> data) override;
  boost::asio::awaitable<store::StoreResult<std::vector<uint8_t>>> get(std::string key) override;
  boost::asio::awaitable<store::StoreResult<std::vector<std::string>>> list(
      std::string prefix) override;
  boost::asio::awaitable<store::StoreResult<void>> remove(std::string key) override;

  const std::shared_ptr<store::Store>& inner() const { return inner_; }

 private:
  std::shared_ptr<store::Store> inner_;
  WriteFence fence_;
};

}  // namespace quorvane::coordinator

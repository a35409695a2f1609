#include "coordinator/dispatch/stop_fanout.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <vector>

namespace quorvane::coordinator {

void StopFanout::Shared::fire() {
  // Callbacks run under the lock, so a subscription that has ended never
  // sees its callback run afterwards.
  std::lock_guard lock(mu);
  fired = true;
  for (auto& [id, f] : subscribers) f();
  subscribers.clear();
}

StopFanout::Subscription& StopFanout::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Subscription gone(std::move(*this));
    s_ = std::move(o.s_);
    id_ = o.id_;
  }
  return *this;
}

StopFanout::Subscription::~Subscription() {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  s_->subscribers.erase(id_);
}

StopFanout::StopFanout(boost::asio::any_io_executor ex, StopSignal stop)
    : s_(std::make_shared<Shared>()) {
  boost::asio::co_spawn(
      ex,
      [](StopSignal stop, std::weak_ptr<Shared> weak) -> boost::asio::awaitable<void> {
        co_await stop.fired();
        if (auto s = weak.lock()) s->fire();
      }(std::move(stop), s_),
      boost::asio::detached);
}

StopFanout::Subscription StopFanout::subscribe(std::function<void()> on_stop) {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->fired) {
      uint64_t id = s_->next++;
      s_->subscribers.emplace(id, std::move(on_stop));
      return Subscription(s_, id);
    }
  }
  on_stop();
  return {};
}

size_t StopFanout::subscribers() const {
  std::lock_guard lock(s_->mu);
  return s_->subscribers.size();
}

}  // namespace quorvane::coordinator

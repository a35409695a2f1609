#include "coordinator/process/unload_in_flight.h"

namespace quorvane::coordinator {

UnloadSender::~UnloadSender() {
  if (!set_) return;
  {
    std::lock_guard lock(set_->mu);
    auto it = set_->keys.find(key_);
    if (it != set_->keys.end() && --it->second == 0) set_->keys.erase(it);
  }
  if (set_->wake) set_->wake();
}

InFlightUnloads::InFlightUnloads(std::function<void()> wake)
    : shared_(std::make_shared<UnloadSender::Shared>()) {
  shared_->wake = std::move(wake);
}

UnloadSender InFlightUnloads::enter(const UnloadOrder& key) {
  std::lock_guard lock(shared_->mu);
  ++shared_->keys[key];
  return UnloadSender(shared_, key);
}

bool InFlightUnloads::contains(const UnloadOrder& key) const {
  std::lock_guard lock(shared_->mu);
  return shared_->keys.contains(key);
}

size_t InFlightUnloads::size() const {
  std::lock_guard lock(shared_->mu);
  return shared_->keys.size();
}

}  // namespace quorvane::coordinator

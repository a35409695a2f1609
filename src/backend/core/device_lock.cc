#include "backend/core/device_lock.h"

#include <cstdio>
#include <cstdlib>

namespace quorvane::backend {
namespace {

std::mutex& metal_lock() {
  static std::mutex m;
  return m;
}

thread_local bool holds_metal_lock = false;

}  // namespace

MetalGuard::MetalGuard(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {
  holds_metal_lock = true;
}

MetalGuard::MetalGuard(MetalGuard&& other) noexcept : lock_(std::move(other.lock_)) {}

MetalGuard::~MetalGuard() {
  if (lock_.owns_lock()) {
    holds_metal_lock = false;
    lock_.unlock();
  }
}

MetalGuard metal_guard() {
  if (holds_metal_lock) {
    // A programming fault: waiting would deadlock this thread for good.
    std::fprintf(stderr, "%s\n", kMetalReentryMessage);
    std::abort();
  }
  return MetalGuard(std::unique_lock<std::mutex>(metal_lock()));
}

bool metal_lock_held() { return holds_metal_lock; }

}  // namespace quorvane::backend

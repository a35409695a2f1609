// The device lock: all device work of the process runs under one
// process-wide, non-re-entrant mutex. Take it with `metal_guard()` around
// device work; a callee that needs the device while its caller holds the
// lock takes the caller's guard as an argument (its name ends in
// "_guarded") instead of locking again.
//
//   {
//     MetalGuard g = metal_guard();
//     decoder.step_guarded(g, tokens);
//   }
//
// Re-entering on a thread that already holds the lock stops the process
// with a message instead of deadlocking.
#pragma once

#include <mutex>

namespace quorvane::backend {

class MetalGuard {
 public:
  MetalGuard(MetalGuard&& other) noexcept;
  MetalGuard& operator=(MetalGuard&&) = delete;
  MetalGuard(const MetalGuard&) = delete;
  MetalGuard& operator=(const MetalGuard&) = delete;
  ~MetalGuard();

 private:
  friend MetalGuard metal_guard();
  explicit MetalGuard(std::unique_lock<std::mutex> lock);
  std::unique_lock<std::mutex> lock_;
};

// Takes the process-wide lock and marks this thread as its holder.
[[nodiscard]] MetalGuard metal_guard();
// Whether this thread holds the lock.
bool metal_lock_held();

// The message of a re-entered lock.
inline constexpr const char* kMetalReentryMessage =
    "metal_guard() re-entered on a thread that already holds METAL_LOCK — the mutex is not "
    "reentrant, so this would deadlock. Pass the `&MetalGuard` you already hold to a `*_guarded` "
    "callee instead of acquiring again.";

}  // namespace quorvane::backend

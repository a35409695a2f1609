// The transport's clock seam: a monotonic instant and the wall clock in Unix
// seconds. Timing-dependent code takes a Clock so tests can drive time.
//
//   auto clock = system_clock();
//   auto manual = std::make_shared<ManualClock>();
//   manual->advance(std::chrono::seconds(11));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace quorvane::node {

using MonoTime = std::chrono::steady_clock::time_point;
using MonoDuration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
  // Whole seconds since 1970-01-01 UTC; nothing when the clock reads earlier.
  virtual std::optional<uint64_t> unix_secs() const = 0;
};

// The process's real clocks.
std::shared_ptr<const Clock> system_clock();

// A clock that moves only when told to. Thread-safe.
class ManualClock final : public Clock {
 public:
  MonoTime now() const override {
    std::lock_guard g(mu_);
    return now_;
  }
  std::optional<uint64_t> unix_secs() const override {
    std::lock_guard g(mu_);
    return unix_;
  }
  void advance(MonoDuration d) {
    std::lock_guard g(mu_);
    now_ += d;
    if (unix_) *unix_ += std::chrono::duration_cast<std::chrono::seconds>(d).count();
  }
  void set_unix(std::optional<uint64_t> s) {
    std::lock_guard g(mu_);
    unix_ = s;
  }

 private:
  mutable std::mutex mu_;
  MonoTime now_{std::chrono::hours(1)};
  std::optional<uint64_t> unix_ = 1'700'000'000;
};

}  // namespace quorvane::node

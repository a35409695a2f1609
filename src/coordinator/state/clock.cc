#include "coordinator/state/clock.h"

namespace quorvane::coordinator {

uint64_t Clock::unix_secs_at(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  double total = static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
  return static_cast<uint64_t>(total);
}

uint64_t Clock::now_unix_secs() { return unix_secs_at(std::chrono::system_clock::now()); }

}  // namespace quorvane::coordinator

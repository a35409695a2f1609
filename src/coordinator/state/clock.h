// Clock: the coordinator's wall clock in whole Unix seconds.
//
//   uint64_t now = Clock::now_unix_secs();
#pragma once

#include <chrono>
#include <cstdint>

namespace quorvane::coordinator {

struct Clock {
  // Seconds since the Unix epoch, truncated; 0 for a clock set before 1970.
  static uint64_t now_unix_secs();
  // The same rule for a given wall-clock reading (the seam tests drive).
  static uint64_t unix_secs_at(std::chrono::system_clock::time_point t);
};

}  // namespace quorvane::coordinator

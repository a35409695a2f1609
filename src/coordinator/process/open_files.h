// The coordinator's open-file limit: one descriptor per node link and per
// HTTP client, so the soft limit is set to 32768 (or the hard limit, when
// that is lower) at start-up, even when it was higher before.
//
//   raise_open_file_limit();     // failures ignored
#pragma once

#include <cstdint>

namespace quorvane::coordinator {

inline constexpr uint64_t kOpenFileTarget = 32768;

// The soft limit to set for a given hard limit: the smaller of the two.
uint64_t open_file_soft_limit(uint64_t hard);

// Reads RLIMIT_NOFILE and writes the soft limit back as above; a failure of
// either call is ignored.
void raise_open_file_limit();

}  // namespace quorvane::coordinator

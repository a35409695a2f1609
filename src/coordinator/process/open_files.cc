#include "coordinator/process/open_files.h"

#include <sys/resource.h>

#include <algorithm>

namespace quorvane::coordinator {

uint64_t open_file_soft_limit(uint64_t hard) { return std::min<uint64_t>(hard, kOpenFileTarget); }

void raise_open_file_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  lim.rlim_cur = static_cast<rlim_t>(open_file_soft_limit(lim.rlim_max));
  (void)setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace quorvane::coordinator

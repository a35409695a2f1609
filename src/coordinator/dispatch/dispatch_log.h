// The log target of the node link: the process's default logger at the time
// of each call, so the logging set up at start (and a test's capture) applies.
#pragma once

#include <spdlog/logger.h>

namespace quorvane::coordinator {

spdlog::logger& dispatch_log();

}  // namespace quorvane::coordinator

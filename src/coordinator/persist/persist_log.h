// The log target of the persistence code, "quorvane_coordinator::persist":
// the process's default logger at the time of each call, so the logging set
// up at start (and a test's capture) applies. Events are a fixed message
// followed by named fields, "message field=value ...".
#pragma once

#include <spdlog/logger.h>

namespace quorvane::coordinator {

spdlog::logger& persist_log();

}  // namespace quorvane::coordinator

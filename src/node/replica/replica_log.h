// The replica reducers' log target, "quorvane_node::replica".
#pragma once

#include <spdlog/logger.h>

namespace quorvane::replica {

spdlog::logger& replica_log();

}  // namespace quorvane::replica

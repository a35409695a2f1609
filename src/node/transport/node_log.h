// The node transport's log target, "quorvane_node::transport". Writes to the
// default logger's sinks at its level when first used.
#pragma once

#include <spdlog/logger.h>

namespace quorvane::node {

spdlog::logger& node_log();

}  // namespace quorvane::node

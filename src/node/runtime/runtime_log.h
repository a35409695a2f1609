// The node runtime's log target, "quorvane_node::runtime". Writes to the
// default logger's sinks at its level when first used.
#pragma once

#include <spdlog/logger.h>

namespace quorvane::node {

spdlog::logger& runtime_log();

}  // namespace quorvane::node

// The training data plane's log target, "quorvane_node::dataplane".
#pragma once

#include <spdlog/logger.h>

namespace quorvane::node {

spdlog::logger& dataplane_log();

}  // namespace quorvane::node

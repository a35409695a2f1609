// The stage driver's log target ("quorvane_node::stage").
#pragma once

#include <spdlog/logger.h>

namespace quorvane::node {

spdlog::logger& stage_log();

}  // namespace quorvane::node

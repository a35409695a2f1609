// The `coordinator` verb: runs the coordinator's process (provisioning, or
// the serve sequence until SIGINT or SIGTERM) and turns its error into the
// verb's error. Without the coordinator state in this build, start-up ends
// after the listeners with "not available".
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/command.h"
#include "cli/error.h"

namespace quorvane::cli {

boost::asio::awaitable<Result> run_coordinator(CoordinatorArgs args);

// A whole number of seconds from the environment variable `name`: digits
// with an optional leading "+", greater than 0; anything else gives none.
std::optional<uint64_t> env_u64_secs(const char* name);

}  // namespace quorvane::cli

// The `coordinator` verb: builds the configuration from the parsed options,
// runs the start-up checks and takes the state-base lock. The serve sequence
// is not part of this build, so the verb then ends with "not available".
#pragma once

#include "cli/command.h"
#include "cli/error.h"

namespace quorvane::cli {

Result run_coordinator(CoordinatorArgs args);

// A whole number of seconds from the environment variable `name`: digits
// with an optional leading "+", greater than 0; anything else gives none.
std::optional<uint64_t> env_u64_secs(const char* name);

}  // namespace quorvane::cli

// The verb dispatcher: runs the chosen verb to completion on the process
// runtime and hands its result back unchanged. Verbs whose subsystem is not
// part of this build refuse with a plain "not available in this build".
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/command.h"
#include "cli/error.h"

namespace quorvane::cli {

boost::asio::awaitable<Result> run(Cli cli);

// The refusal of a verb whose subsystem is not in this build.
Error not_available(const Cmd& cmd);

}  // namespace quorvane::cli

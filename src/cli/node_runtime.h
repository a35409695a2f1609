// How every `node` verb runs: on its own runtime that gets 5 seconds to let
// blocking work finish after the verb returns, with the node's typed
// refusals turned into exit statuses a supervisor can act on (node_refusal.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>

#include "cli/error.h"

namespace quorvane::cli {

inline constexpr std::chrono::seconds kNodeShutdownGrace{5};

// Runs the verb made by `verb` and ends the process: 0 on success, else the
// status node_exit_for() chooses, after its warn event and "Error: ..." line.
[[noreturn]] void run_node_runtime(std::function<boost::asio::awaitable<Result>()> verb,
                                   std::chrono::milliseconds grace = kNodeShutdownGrace);

// Installs the TLS library's default provider for the process, once; safe
// to call from any thread any number of times.
void ensure_crypto_provider();

}  // namespace quorvane::cli

#include "cli/dispatch.h"

#include <fmt/format.h>

#include <iostream>

#include "cli/adapter_deploy.h"
#include "cli/coordinator_verb.h"
#include "cli/dashboard.h"
#include "cli/deployments.h"
#include "cli/target.h"
#include "home/home.h"
#include "node/session/daemon_pid.h"

namespace quorvane::cli {

namespace {

// What each not-yet-built verb is waiting for, by Cmd index.
constexpr const char* kMissing[] = {
    "",                                               // use
    "the local mesh is not built yet",                // up
    "training runs are not built yet",                // train
    "the node runtime is not built yet",              // node
    "the local serving mesh is not built yet",        // serve
    "the serving-artifact builder is not built yet",  // prepare-weights
    "the chat client is not built yet",               // chat
    "the architecture catalog is not built yet",      // models
    "",                                               // deployments
    "evaluation ingestion is not built yet",          // eval
    "experiments are not built yet",                  // experiment
    "publishing is not built yet",                    // publish
    "environments are not built yet",                 // env
    "",                                               // dashboard
    "the coordinator is not built yet",               // coordinator
};

}  // namespace

Error not_available(const Cmd& cmd) {
  return Error(fmt::format("`quorvane {}` is not available in this build: {}", verb_name(cmd),
                           kMissing[cmd.index()]));
}

boost::asio::awaitable<Result> run(Cli cli) {
  Cmd cmd = std::move(cli.cmd);
  if (auto* use = std::get_if<UseArgs>(&cmd)) co_return set_active(use->target, std::cout);
  if (auto* d = std::get_if<DeploymentsArgs>(&cmd)) co_return co_await deployments(*d, std::cout);
  if (auto* d = std::get_if<DashboardArgs>(&cmd)) co_return co_await dashboard(*d, std::cout);
  if (auto* c = std::get_if<std::unique_ptr<CoordinatorArgs>>(&cmd)) {
    co_return co_await run_coordinator(std::move(**c));
  }
  if (auto* n = std::get_if<NodeArgs>(&cmd); n && std::holds_alternative<NodeDown>(n->cmd)) {
    std::cout << node::node_down(home::node_dir(), node::current_exe_path()) << "\n";
    co_return Result{};
  }
  if (auto* s = std::get_if<ServeArgs>(&cmd); s && is_adapter_branch(*s)) {
    co_return co_await serve_adapter(*s, std::cout);
  }
  co_return std::unexpected(not_available(cmd));
}

}  // namespace quorvane::cli

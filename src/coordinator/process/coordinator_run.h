// The body of the `coordinator` verb: either provisions the serving model and
// ends, or prepares the process (open-file limit, development warnings, the
// signal watcher), builds the configuration and runs the serve sequence
// until SIGINT or SIGTERM asks for an orderly stop.
//
//   RunDeps deps{backend, provisioner, blocking_executor, std::cout};
//   auto r = co_await run_coordinator(std::move(args), deps);   // Ok after an orderly stop
//
// Before the serve loop arms the watcher a signal ends the process at once
// (dying by that signal); after it, the first signal drains and the sequence
// returns Ok; a second one during the drain is fatal again.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <ostream>

#include "coordinator/options/build_config.h"
#include "coordinator/options/coordinator_args.h"
#include "coordinator/options/start_error.h"
#include "coordinator/process/provision.h"
#include "coordinator/process/serve_sequence.h"

namespace quorvane::coordinator {

struct RunDeps {
  ServeBackend& backend;
  ServingProvisioner& provisioner;
  // Where blocking work runs (the runtime's blocking pool).
  boost::asio::any_io_executor blocking;
  // The verb's own output (the provisioning summary).
  std::ostream& out;
  BuildInputs build_inputs = {};
};

boost::asio::awaitable<std::expected<void, StartError>> run_coordinator(CoordinatorArgs args,
                                                                        RunDeps deps);

// A backend for a build without the coordinator state: start-up stops once
// the listeners are bound, with "not available in this build".
class UnbuiltServeBackend : public ServeBackend {
 public:
  boost::asio::awaitable<std::expected<std::shared_ptr<ServedState>, StartError>> build_state(
      const CoordinatorConfig& config) override;
  boost::asio::awaitable<std::expected<void, StartError>> serve_state(
      StartHook hook, std::shared_ptr<ServedState> state, Warmup warmup, ListenerAddrs addrs,
      boost::asio::awaitable<void> shutdown) override;
};

}  // namespace quorvane::coordinator

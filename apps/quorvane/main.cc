// quorvane: every role of the network in one program.
//
// Start-up, in order: the panic hook, the TLS provider, logging (to standard
// error, filtered by SPDLOG_LEVEL), the command line, then the verb on the
// one runtime of the process. `node` verbs run under the node runtime rules
// (a 5-second grace for blocking work and the refusal exit statuses).
#include <iostream>
#include <string>
#include <vector>

#include "cli/command_table.h"
#include "cli/dispatch.h"
#include "cli/node_runtime.h"
#include "cli/runtime.h"
#include "home/log.h"
#include "home/panic_hook.h"

int main(int argc, char** argv) {
  using namespace quorvane;
  home::install_panic_hook();
  cli::ensure_crypto_provider();
  home::install_logging();

  std::vector<std::string> args(argv, argv + argc);
  cli::ParseOutcome parsed = cli::parse_command_line(args, std::cout, std::cerr);
  if (!parsed.cli) return parsed.exit_status;

  if (std::holds_alternative<cli::NodeArgs>(parsed.cli->cmd)) {
    auto shared = std::make_shared<cli::Cli>(std::move(*parsed.cli));
    cli::run_node_runtime([shared] { return cli::run(std::move(*shared)); });
  }

  cli::Result result;
  try {
    cli::Runtime runtime;
    result = runtime.block_on(cli::run(std::move(*parsed.cli)));
  } catch (const std::exception& e) {
    result = std::unexpected(cli::Error(e.what()));
  }
  std::cout.flush();
  if (!result) {
    std::cerr << "Error: " << result.error().report() << "\n";
    return 1;
  }
  return 0;
}

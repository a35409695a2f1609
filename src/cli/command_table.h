// The grammar of the `quorvane` command line: fifteen verbs (some with
// sub-verbs), their about texts and options, and the reading of a command
// line into `Cli`.
//
//   std::vector<std::string> args = {"quorvane", "deployments", "--json"};
//   ParseOutcome p = parse_command_line(args, std::cout, std::cerr);
//   if (!p.cli) return p.exit_status;  // help/version (0) or refused (2), already printed
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/command.h"

namespace quorvane::cli {

struct ParseOutcome {
  std::optional<Cli> cli;  // set when a verb is to run
  int exit_status = 0;     // otherwise: 0 after help or version, 2 when refused
};

// Help and version go to `out`; refusals (with the help of the command
// concerned) and the bare-command help go to `err`.
ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err);

}  // namespace quorvane::cli

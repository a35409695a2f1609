// The `coordinator` verb's option table: 116 long options declared from one
// table, in table order, with value names, defaults, environment fallbacks
// and help texts, read back into one `CoordinatorArgs`.
//
//   CLI::App* verb = app.add_subcommand("coordinator", "...");
//   auto parsed = declare_coordinator_options(*verb);   // reads the environment now
//   app.parse(argc, argv);
//   std::expected<CoordinatorArgs, std::string> args = coordinator_args_from_parsed(*parsed);
//   if (!args) /* usage error: print args.error(), exit 2 */;
//
// A value comes from the command line, else from the option's environment
// variable when that is set (an empty value counts as set and goes through
// the same parser), else from the default. Help shows each option's value
// name, its environment variable with the current value (the three secret
// options show the name only) and its default.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "coordinator/options/coordinator_args.h"

namespace CLI {
class App;
}

namespace quorvane::coordinator {

// Reads one environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
std::optional<std::string> process_env(std::string_view name);

// What the parser collected for the options, plus the environment as it was
// at declaration. Owned by the caller for as long as the parser runs.
class ParsedCoordinatorOptions {
 public:
  struct Impl;
  explicit ParsedCoordinatorOptions(std::unique_ptr<Impl> impl);
  ~ParsedCoordinatorOptions();
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Adds the 116 options to `verb` in table order and reads their environment
// variables through `env`, once.
std::unique_ptr<ParsedCoordinatorOptions> declare_coordinator_options(
    CLI::App& verb, const EnvLookup& env = process_env);

// Switches the option descriptions to their long forms (the `--help` page);
// the short forms (`-h`) are one paragraph each.
void use_long_help(ParsedCoordinatorOptions& options);

// The record, or a usage error naming the option, its value name and the
// offending text, e.g. "invalid value '-1' for '--num-stages <NUM_STAGES>':
// invalid digit found in string".
std::expected<CoordinatorArgs, std::string> coordinator_args_from_parsed(
    const ParsedCoordinatorOptions& options);

// How many options the table holds, and the long name of the i-th.
size_t coordinator_option_count();
std::string_view coordinator_option_name(size_t i);

}  // namespace quorvane::coordinator

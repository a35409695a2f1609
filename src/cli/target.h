// The `use` verb: stores the active target in config.toml and says where it
// points.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "cli/error.h"

namespace quorvane::cli {

// Prints "Active target set to '<target>' → <ws url>" and "(stored in <path>)".
Result set_active(std::string_view target, std::ostream& out);

// A command-line value parser for architecture names: trimmed, never empty.
std::expected<std::string, Error> parse_arch(std::string_view text);

}  // namespace quorvane::cli

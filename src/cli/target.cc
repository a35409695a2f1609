#include "cli/target.h"

#include <fmt/format.h>

#include "home/config.h"
#include "home/home.h"

namespace quorvane::cli {

Result set_active(std::string_view target, std::ostream& out) {
  const std::string_view t = home::trim(target);
  if (t != "local" && t != "global" && !t.starts_with("ws://") && !t.starts_with("wss://")) {
    return fail(
        fmt::format("invalid target {}: expected 'local', 'global', or a ws:// / wss:// URL",
                    home::debug_quoted(target)));
  }
  if (auto r = home::set_active_target(t); !r) return fail(r.error().message());
  out << fmt::format("Active target set to '{}' \xe2\x86\x92 {}\n", t, home::resolve_ws(t));
  out << fmt::format("(stored in {})\n", home::config_path().string());
  return {};
}

std::expected<std::string, Error> parse_arch(std::string_view text) {
  const std::string_view t = home::trim(text);
  if (t.empty()) return fail("empty arch name");
  return std::string(t);
}

}  // namespace quorvane::cli

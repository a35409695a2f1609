// Process logging: every line goes to standard error (standard output is the
// verbs' own), filtered by SPDLOG_LEVEL directives such as "info,quic=error":
// a bare level sets every target, `target=level` one target. Unset or
// unparsable means the built-in default, "info,quic=error".
//
//   home::install_logging();                       // once, at start
//   home::logger("quic")->debug("dropped {}", n);   // a target's logger
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
}

namespace quorvane::home {

// Levels in spdlog's order: trace, debug, info, warn, error, critical, off.
enum class LogLevel : int { kTrace = 0, kDebug, kInfo, kWarn, kError, kCritical, kOff };

struct LogFilter {
  LogLevel level = LogLevel::kInfo;
  std::vector<std::pair<std::string, LogLevel>> targets;
  bool operator==(const LogFilter&) const = default;
};

inline constexpr std::string_view kDefaultLogFilter = "info,quic=error";

// Nothing when any directive does not parse.
std::optional<LogFilter> parse_log_filter(std::string_view text);
// The filter from SPDLOG_LEVEL, else the default.
LogFilter log_filter_from_env();

// Installs the stderr sink (colours unless NO_COLOR is set and non-empty) as
// the default logger and applies the filter to every target's logger.
void install_logging();

// The logger of `target`, created on first use with the stderr sink and the
// filter's level for that target.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace quorvane::home

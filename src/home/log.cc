#include "home/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "home/config.h"

namespace quorvane::home {
namespace {

std::optional<LogLevel> parse_level(std::string_view s) {
  std::string l(s);
  for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "trace") return LogLevel::kTrace;
  if (l == "debug") return LogLevel::kDebug;
  if (l == "info") return LogLevel::kInfo;
  if (l == "warn" || l == "warning") return LogLevel::kWarn;
  if (l == "error" || l == "err") return LogLevel::kError;
  if (l == "critical") return LogLevel::kCritical;
  if (l == "off") return LogLevel::kOff;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ':' && c != '.' &&
        c != '-') {
      return false;
    }
  }
  return true;
}

spdlog::level::level_enum to_spd(LogLevel l) {
  return static_cast<spdlog::level::level_enum>(static_cast<int>(l));
}

struct State {
  std::mutex mu;
  spdlog::sink_ptr sink;
  LogFilter filter;
};

State& state() {
  static State s;
  return s;
}

LogLevel level_for(const LogFilter& f, std::string_view target) {
  LogLevel level = f.level;
  for (const auto& [t, l] : f.targets) {
    if (t == target) level = l;
  }
  return level;
}

spdlog::sink_ptr sink_locked(State& s) {
  if (!s.sink) {
    const char* nc = std::getenv("NO_COLOR");
    const auto mode = nc != nullptr && *nc != '\0' ? spdlog::color_mode::never
                                                   : spdlog::color_mode::automatic;
    s.sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  }
  return s.sink;
}

}  // namespace

std::optional<LogFilter> parse_log_filter(std::string_view text) {
  LogFilter f;
  bool any = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view d = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (d.empty()) continue;
    any = true;
    if (const size_t eq = d.find('='); eq != std::string_view::npos) {
      const std::string_view target = trim(d.substr(0, eq));
      const auto level = parse_level(trim(d.substr(eq + 1)));
      if (!valid_target(target) || !level) return std::nullopt;
      f.targets.emplace_back(std::string(target), *level);
    } else if (auto level = parse_level(d)) {
      f.level = *level;
    } else {
      return std::nullopt;
    }
  }
  if (!any) return std::nullopt;
  return f;
}

LogFilter log_filter_from_env() {
  if (const char* v = std::getenv("SPDLOG_LEVEL")) {
    if (auto f = parse_log_filter(v)) return *f;
  }
  return *parse_log_filter(kDefaultLogFilter);
}

void install_logging() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.filter = log_filter_from_env();
  auto def = std::make_shared<spdlog::logger>("quorvane", sink_locked(s));
  def->set_level(to_spd(level_for(s.filter, "quorvane")));
  spdlog::set_default_logger(def);
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
    l->set_level(to_spd(level_for(s.filter, l->name())));
  });
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  State& s = state();
  std::lock_guard lock(s.mu);
  const std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto l = std::make_shared<spdlog::logger>(name, sink_locked(s));
  l->set_level(to_spd(level_for(s.filter, name)));
  spdlog::register_logger(l);
  return l;
}

}  // namespace quorvane::home

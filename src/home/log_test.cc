#include "home/log.h"

#include <gtest/gtest.h>

namespace quorvane::home {
namespace {

TEST(LogFilter, ParsesDirectives) {
  using L = LogLevel;
  struct Case {
    const char* text;
    std::optional<LogFilter> want;
  };
  const Case cases[] = {
      {"info,quic=error", LogFilter{L::kInfo, {{"quic", L::kError}}}},
      {" debug ", LogFilter{L::kDebug, {}}},
      {"quic=warn", LogFilter{L::kInfo, {{"quic", L::kWarn}}}},
      {"WARN,quorvane_node::runtime=trace,", LogFilter{L::kWarn, {{"quorvane_node::runtime", L::kTrace}}}},
      {"off", LogFilter{L::kOff, {}}},
      {"", std::nullopt},
      {"loud", std::nullopt},
      {"info,quic=loud", std::nullopt},
      {"=info", std::nullopt},
      {"a b=info", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_log_filter(c.text), c.want) << c.text;
}

TEST(LogFilter, BadVariableFallsBackToTheDefaultSilently) {
  ::setenv("SPDLOG_LEVEL", "{{nonsense", 1);
  EXPECT_EQ(log_filter_from_env(), *parse_log_filter(kDefaultLogFilter));
  ::setenv("SPDLOG_LEVEL", "trace", 1);
  EXPECT_EQ(log_filter_from_env().level, LogLevel::kTrace);
  ::unsetenv("SPDLOG_LEVEL");
  EXPECT_EQ(log_filter_from_env(), *parse_log_filter(kDefaultLogFilter));
}

}  // namespace
}  // namespace quorvane::home

// Test support: captures the default logger's lines while it lives, and can
// run a check at the moment each line is logged.
//
//   LogCapture logs;
//   ... code under test ...
//   EXPECT_EQ(logs.count("contained a panic"), 1);
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::coordinator::testing {

class LogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };

  explicit LogCapture(std::function<void(const Line&)> on_line = {})
      : sink_(std::make_shared<Sink>(std::move(on_line))), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard lock(sink_->lines_mu);
    return sink_->lines;
  }
  // Lines containing `needle`.
  size_t count(std::string_view needle) const {
    size_t n = 0;
    for (const Line& l : lines()) n += l.text.find(needle) != std::string::npos;
    return n;
  }
  // The first line containing `needle`, or an empty line.
  Line find(std::string_view needle) const {
    for (const Line& l : lines()) {
      if (l.text.find(needle) != std::string::npos) return l;
    }
    return Line{spdlog::level::off, {}};
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    explicit Sink(std::function<void(const Line&)> f) : on_line(std::move(f)) {}
    void sink_it_(const spdlog::details::log_msg& msg) override {
      Line line{msg.level, std::string(msg.payload.data(), msg.payload.size())};
      if (on_line) on_line(line);
      std::lock_guard lock(lines_mu);
      lines.push_back(std::move(line));
    }
    void flush_() override {}
    std::function<void(const Line&)> on_line;
    mutable std::mutex lines_mu;
    std::vector<Line> lines;
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace quorvane::coordinator::testing

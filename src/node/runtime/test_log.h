// Test support: collects the lines logged on one logger (the runtime's by
// default) while it lives.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "node/runtime/runtime_log.h"

namespace quorvane::node::testing {

class RuntimeLogCapture {
 public:
  explicit RuntimeLogCapture(spdlog::logger& log = runtime_log())
      : log_(log), sink_(std::make_shared<Sink>()) {
    log_.sinks().push_back(sink_);
    saved_ = log_.level();
    log_.set_level(spdlog::level::debug);
  }
  ~RuntimeLogCapture() {
    auto& s = log_.sinks();
    s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
    log_.set_level(saved_);
  }
  size_t count(spdlog::level::level_enum level, std::string_view needle) const {
    std::lock_guard g(sink_->mu);
    size_t n = 0;
    for (const auto& [lv, text] : sink_->lines) n += lv == level && text.find(needle) != text.npos;
    return n;
  }
  // Every line containing `needle`, in order.
  std::vector<std::string> lines(std::string_view needle) const {
    std::lock_guard g(sink_->mu);
    std::vector<std::string> out;
    for (const auto& [lv, text] : sink_->lines) {
      if (text.find(needle) != text.npos) out.push_back(text);
    }
    return out;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& m) override {
      std::lock_guard g(mu);
      lines.emplace_back(m.level, std::string(m.payload.data(), m.payload.size()));
    }
    void flush_() override {}
    mutable std::mutex mu;
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
  };
  spdlog::logger& log_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum saved_;
};

}  // namespace quorvane::node::testing

// Test support for the node transport: frames of each kind, a log capture
// on the node transport's target, and io_context drivers.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "node/transport/node_log.h"
#include "protocol/train_msg.h"

namespace quorvane::node::testing {

using namespace std::chrono_literals;
namespace msg = protocol::msg;

inline protocol::JobId job(uint8_t b) {
  std::array<uint8_t, 16> x{};
  x.fill(b);
  return protocol::JobId::from_bytes(x);
}
inline protocol::RequestId request(uint8_t b) {
  std::array<uint8_t, 16> x{};
  x.fill(b);
  return protocol::RequestId::from_bytes(x);
}
inline protocol::NodeId node(uint8_t b) {
  std::array<uint8_t, 16> x{};
  x.fill(b);
  return protocol::NodeId::from_bytes(x);
}

inline protocol::TrainMsg microbatch(uint8_t j = 1, uint32_t src = 0, uint32_t dst = 1,
                                     uint64_t epoch = 1, size_t bytes = 0) {
  protocol::TensorEnvelope e;
  e.job_id = job(j);
  e.epoch = epoch;
  e.src_stage = src;
  e.dst_stage = dst;
  e.ciphertext.assign(bytes, 0x5a);
  return msg::Microbatch{e};
}
inline protocol::TrainMsg infer_token(uint8_t req = 1, uint32_t src = 1, uint32_t dst = 0,
                                      uint8_t j = 1, uint64_t epoch = 1) {
  protocol::InferToken t;
  t.job_id = job(j);
  t.epoch = epoch;
  t.request_id = request(req);
  t.src_stage = src;
  t.dst_stage = dst;
  return msg::InferToken{t};
}
inline protocol::TrainMsg job_stop(uint8_t j = 1) {
  protocol::JobStop s;
  s.job_id = job(j);
  s.reason = "done";
  return msg::JobStop{s};
}
inline protocol::TrainMsg infer_result(uint8_t req) {
  protocol::InferResult r;
  r.request_id = request(req);
  return msg::InferResult{r};
}

// Runs the io_context until `done()` or `limit` passes; returns done().
inline bool drive(boost::asio::io_context& ioc, const std::function<bool()>& done,
                  std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    ioc.restart();
    ioc.run_one_for(5ms);
  }
  return done();
}
// Runs whatever is ready now.
inline void settle(boost::asio::io_context& ioc) {
  ioc.restart();
  ioc.poll();
}

// Collects the lines logged under the node transport's target.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    node_log().sinks().push_back(sink_);
    saved_ = node_log().level();
    node_log().set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    auto& s = node_log().sinks();
    s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
    node_log().set_level(saved_);
  }
  size_t count(spdlog::level::level_enum level, std::string_view needle) const {
    std::lock_guard g(sink_->mu);
    size_t n = 0;
    for (const auto& [lv, text] : sink_->lines) n += lv == level && text.find(needle) != text.npos;
    return n;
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
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum saved_;
};

}  // namespace quorvane::node::testing

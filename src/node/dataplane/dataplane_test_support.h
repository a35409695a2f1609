// Test support for the data plane: a transport over a scripted coordinator
// on loopback, frames of each kind, a log capture on the data plane's
// target, and a driver that runs one awaitable to completion.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "node/dataplane/dataplane_log.h"
#include "node/dataplane/frame_queues.h"
#include "node/transport/coordinator_script.h"
#include "node/transport/test_support.h"

namespace quorvane::node::dataplane_testing {

namespace asio = boost::asio;
using namespace node::testing;
namespace msg = protocol::msg;

template <class T>
std::optional<T> run(asio::io_context& ioc, asio::awaitable<T> a,
                     std::chrono::milliseconds limit = 10000ms) {
  std::optional<T> out;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { out = co_await std::move(a); }, asio::detached);
  drive(
      ioc, [&] { return out.has_value(); }, limit);
  return out;
}

inline protocol::TensorEnvelope envelope(uint8_t j, uint32_t src, uint32_t dst, uint64_t mb,
                                         uint64_t epoch = 1, uint64_t seq = 0) {
  protocol::TensorEnvelope e;
  e.job_id = job(j);
  e.epoch = epoch;
  e.microbatch_id = mb;
  e.src_stage = src;
  e.dst_stage = dst;
  e.seq = seq;
  return e;
}
inline protocol::TrainMsg mb_frame(uint64_t mb, uint32_t dst = 1, uint64_t epoch = 1,
                                   uint64_t seq = 0) {
  return msg::Microbatch{envelope(1, dst - 1, dst, mb, epoch, seq)};
}
inline protocol::TrainMsg grad_frame(uint64_t mb, uint32_t dst = 1, uint64_t epoch = 1,
                                     uint64_t seq = 0) {
  return msg::Gradient{envelope(1, dst + 1, dst, mb, epoch, seq)};
}
inline protocol::TrainMsg stop_frame(
    uint8_t j, uint64_t epoch, protocol::JobStopKind kind = protocol::JobStopKind::kInterrupt) {
  protocol::JobStop s;
  s.job_id = job(j);
  s.reason = "stop";
  s.epoch = epoch;
  s.kind = kind;
  return msg::JobStop{s};
}
inline protocol::PeerRef peer(uint8_t b) {
  protocol::PeerRef p;
  p.node_id = node(b);
  p.x25519_pubkey.fill(b);
  return p;
}
// Job `j`, stage 1 of 3, previous neighbour `prev`, next `next`.
inline protocol::MeshAssign assignment(uint8_t j, uint64_t epoch, uint8_t prev = 7,
                                       uint8_t next = 8) {
  protocol::MeshAssign a;
  a.job_id = job(j);
  a.epoch = epoch;
  a.stage.stage_index = 1;
  a.stage.num_stages = 3;
  a.neighbors.prev_stage = {peer(prev)};
  a.neighbors.next_stage = {peer(next)};
  return a;
}
inline protocol::TrainMsg assign_frame(const protocol::MeshAssign& a) { return msg::MeshAssign{a}; }
inline protocol::TrainMsg replica_frame(uint64_t step) {
  protocol::ReplicaSyncEnvelope e;
  e.job_id = job(1);
  e.sender_step = step;
  e.ciphertext.assign(8, 1);
  return msg::ReplicaSync{e};
}

// A transport over a scripted coordinator, with helpers to queue frames.
struct Link {
  asio::io_context ioc;
  ScriptedCoordinator coord{ioc};
  std::unique_ptr<Transport> t;

  explicit Link(ConnectOptions opts = {}) { t = coord.connect(std::move(opts)); }
  // Sends every frame and waits until they are all queued on the node.
  void queue(const std::vector<protocol::TrainMsg>& frames) {
    const size_t before = t->inbound_queued();
    for (const auto& f : frames) coord.send(f);
    drive(ioc, [&] { return t->inbound_queued() >= before + frames.size(); });
    ASSERT_EQ(t->inbound_queued(), before + frames.size());
  }
  // Every frame not yet consumed: the pushback queue, then the inbound queue.
  std::vector<protocol::TrainMsg> remaining() {
    std::vector<protocol::TrainMsg> out;
    for (auto& h : t->pushback()) out.push_back(h.msg);
    t->pushback().clear();
    while (auto h = t->try_next_inbound()) out.push_back(std::move(h->msg));
    return out;
  }
};

// Collects the lines logged under the data plane's target.
class PlaneLog {
 public:
  PlaneLog() : sink_(std::make_shared<Sink>()) {
    dataplane_log().sinks().push_back(sink_);
    saved_ = dataplane_log().level();
    dataplane_log().set_level(spdlog::level::debug);
  }
  ~PlaneLog() {
    auto& s = dataplane_log().sinks();
    s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
    dataplane_log().set_level(saved_);
  }
  size_t count(std::string_view needle) const {
    std::lock_guard g(sink_->mu);
    size_t n = 0;
    for (const auto& line : sink_->lines) n += line.find(needle) != line.npos;
    return n;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& m) override {
      std::lock_guard g(mu);
      lines.emplace_back(m.payload.data(), m.payload.size());
    }
    void flush_() override {}
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum saved_;
};

}  // namespace quorvane::node::dataplane_testing

#include "node/session/training_tenure.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <limits>
#include <mutex>

#include "crypto/ed25519.h"
#include "node/runtime/status.h"
#include "node/session/join_session.h"
#include "node/stage/stage_log.h"
#include "node/stage/stage_test_support.h"
#include "node/transport/coordinator_script.h"

namespace quorvane::node {
namespace {

namespace asio = boost::asio;
namespace msg = protocol::msg;
using testing::drive;
using namespace std::chrono_literals;
using Result = std::expected<void, NodeError>;

constexpr uint32_t kWidth = 4;

// Collects the stage driver's log lines.
class StageLines {
 public:
  StageLines() : sink_(std::make_shared<Sink>()) { stage_log().sinks().push_back(sink_); }
  ~StageLines() {
    auto& s = stage_log().sinks();
    s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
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
};

// A one-stage training job 5 at epoch 2.
protocol::MeshAssign solo_assignment() {
  auto a = protocol::MeshAssign::defaults();
  a.job_id = testing::job(5);
  a.epoch = 2;
  a.stage.stage_index = 0;
  a.stage.num_stages = 1;
  a.optimizer.lr = 0.1f;
  a.optimizer.grad_accum = 2;
  a.optimizer.sender_timeout_ms = 1000;
  a.optimizer.reducer_timeout_ms = 2000;
  a.optimizer.sparta_sync_interval = std::numeric_limits<uint32_t>::max();
  a.data = protocol::DataAssignment{};
  return a;
}

// A join session whose tenures run the stage driver over a small real
// stage, against a scripted coordinator on a loopback WebSocket.
class TrainingTenureTest : public ::testing::Test {
 protected:
  TrainingTenureTest() {
    config.chip = "Apple M2 Max";
    config.free_mem_bytes = 48ull << 30;
    identity_public = crypto::ed25519_public(seed);
    sink = status::init(NodeStatusSnapshot{});
  }

  void start(uint64_t total_steps, std::chrono::milliseconds completion_wait = 5s) {
    transport = coord->connect();
    ASSERT_TRUE(transport);
    runner = std::make_shared<TrainingTenure>(
        TrainingTenureOptions{.build_stage = [this](const protocol::MeshAssign&)
                                  -> std::expected<std::unique_ptr<backend::Stage>, std::string> {
                                ++builds;
                                if (refuse_build)
                                  return std::unexpected(std::string("no memory for the stage"));
                                return std::make_unique<stage_testing::LinearStage>(kWidth, 11);
                              },
                              .total_steps = total_steps,
                              .synth_width = kWidth,
                              .completion_wait = completion_wait});
    session = std::make_shared<JoinSession>(JoinSessionOptions{
        .runner = runner,
        .binary_hash = [] { return std::expected<std::string, std::string>("ab12"); },
        .reliability = [] { return Reliability{}; }});
    ctx.emplace(SessionContext{config, seed, identity_public, data_key, node_id, *transport, advert,
                               app_sock, clock, nullptr, nullptr});
    asio::co_spawn(
        ioc, [this]() -> asio::awaitable<void> { result = co_await session->run(*ctx); },
        asio::detached);
    ASSERT_TRUE(drive(ioc, [&] { return offers() == 1; }));
  }
  size_t offers() const {
    size_t n = 0;
    for (const auto& m : coord->received) n += std::holds_alternative<msg::TrainJoinOffer>(m);
    return n;
  }
  std::vector<protocol::TrainHeartbeat> beats() const {
    std::vector<protocol::TrainHeartbeat> out;
    for (const auto& m : coord->received)
      if (auto* h = std::get_if<msg::TrainHeartbeat>(&m); h && !h->payload.idle_keepalive)
        out.push_back(h->payload);
    return out;
  }
  bool finish() {
    return drive(ioc, [&] { return result.has_value(); });
  }

  asio::io_context ioc;
  std::unique_ptr<testing::ScriptedCoordinator> coord =
      std::make_unique<testing::ScriptedCoordinator>(ioc);
  std::vector<std::unique_ptr<testing::ScriptedCoordinator>> retired;
  std::unique_ptr<Transport> transport;
  NodeConfig config;
  std::array<uint8_t, 32> seed{7};
  std::array<uint8_t, 32> identity_public{};
  std::array<uint8_t, 32> data_key{9};
  protocol::NodeId node_id = testing::node(3);
  std::optional<protocol::PeerTransportAdvert> advert;
  std::optional<std::string> app_sock;
  std::shared_ptr<ManualRuntimeClock> clock = std::make_shared<ManualRuntimeClock>(false);
  std::shared_ptr<StatusSink> sink;
  std::shared_ptr<TrainingTenure> runner;
  std::shared_ptr<JoinSession> session;
  std::optional<SessionContext> ctx;
  std::optional<Result> result;
  int builds = 0;
  bool refuse_build = false;
};

TEST_F(TrainingTenureTest, ASoloAssignmentTrainsUntilTheStopThenTheNodeOffersAgain) {
  StageLines lines;
  start(std::numeric_limits<uint32_t>::max());
  coord->send(msg::MeshAssign{solo_assignment()});
  ASSERT_TRUE(drive(ioc, [&] { return beats().size() >= 3; }));
  EXPECT_EQ(builds, 1);
  EXPECT_GE(lines.count("training step stage=0"), 3u);
  auto job = sink->read().first.job;
  ASSERT_TRUE(job);
  EXPECT_EQ(job->num_stages, 1u);
  const auto b = beats();
  for (size_t i = 0; i < b.size(); ++i) EXPECT_EQ(b[i].steps_completed, i + 1);

  // The stop ends the loop; the node stays on the connection and offers
  // itself again.
  coord->send(msg::JobStop{protocol::JobStop{.job_id = testing::job(5), .epoch = 2}});
  ASSERT_TRUE(drive(ioc, [&] { return offers() == 2; }));
  EXPECT_FALSE(result);
  EXPECT_FALSE(sink->read().first.job);
  const size_t steps = beats().size();
  testing::settle(ioc);
  EXPECT_EQ(beats().size(), steps);  // no step after the stop

  // The link's end ends the session.
  coord->close();
  ASSERT_TRUE(finish());
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().find<Disconnected>());
}

TEST_F(TrainingTenureTest, ACompletedRunWithNoStopEndsTheSession) {
  start(3, 50ms);
  coord->send(msg::MeshAssign{solo_assignment()});
  ASSERT_TRUE(finish());
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(beats().size(), 3u);
  EXPECT_EQ(beats().back().steps_completed, 3u);
}

struct RefusedCase {
  const char* name;
  std::function<void(protocol::MeshAssign&)> edit;
  bool refuse_build = false;
  const char* text;
};

TEST_F(TrainingTenureTest, AssignmentsItCannotRunEndTheSessionWithTheirError) {
  const RefusedCase cases[] = {
      {"driven", [](auto& a) { a.run_mode = protocol::RunMode::kDriven; }, false,
       "this node runs no driven training stage"},
      {"inference", [](auto& a) { a.role = protocol::NodeRole::kInferStage; }, false,
       "this node runs no inference stage"},
      {"build", [](auto&) {}, true, "build_stage: no memory for the stage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection per case; the old coordinator lives on until the
    // io_context ends.
    retired.push_back(std::exchange(coord, std::make_unique<testing::ScriptedCoordinator>(ioc)));
    result.reset();
    builds = 0;
    refuse_build = c.refuse_build;
    start(3);
    auto a = solo_assignment();
    c.edit(a);
    coord->send(msg::MeshAssign{a});
    ASSERT_TRUE(finish());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().cause_text(), c.text);
    EXPECT_EQ(builds, c.refuse_build ? 1 : 0);
    EXPECT_TRUE(beats().empty());
  }
}

}  // namespace
}  // namespace quorvane::node

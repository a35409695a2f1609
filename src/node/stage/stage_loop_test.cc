#include "node/stage/stage_loop.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <thread>

#include "node/dataplane/dataplane_test_support.h"
#include "node/stage/stage_log.h"
#include "node/stage/stage_test_support.h"

namespace quorvane::node {
namespace {

using namespace dataplane_testing;
using namespace std::chrono_literals;
using stage_testing::LinearStage;

constexpr uint32_t kWidth = 4;

protocol::PeerRef peer_with_key(uint8_t id, const crypto::Keypair& kp) {
  protocol::PeerRef p = peer(id);
  p.x25519_pubkey = kp.public_key;
  return p;
}

crypto::Dek dek() {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i * 3 + 1);
  return crypto::Dek::from_bytes(k);
}

using RunResult = std::optional<std::expected<std::optional<StageExit>, std::string>>;

// A pipeline of `n` stage nodes of job 1, epoch 5, each over its own
// scripted coordinator; the test relays handshakes and tensor frames to the
// stage they name.
struct Pipeline {
  asio::io_context ioc;
  asio::thread_pool blocking{2};
  std::vector<std::unique_ptr<ScriptedCoordinator>> coords;
  std::vector<std::unique_ptr<Transport>> links;
  std::vector<crypto::Keypair> keys;
  std::vector<protocol::MeshAssign> assigns;
  std::vector<size_t> relayed;
  std::filesystem::path root;

  explicit Pipeline(uint32_t n, uint32_t grad_accum = 2) {
    root = std::filesystem::temp_directory_path() /
           ("qv_stage_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    std::filesystem::create_directories(root);
    for (uint32_t i = 0; i < n; ++i) {
      coords.push_back(std::make_unique<ScriptedCoordinator>(ioc));
      links.push_back(coords.back()->connect());
      keys.push_back(crypto::Keypair::generate());
      relayed.push_back(0);
    }
    for (uint32_t i = 0; i < n; ++i) {
      protocol::MeshAssign a = protocol::MeshAssign::defaults();
      a.job_id = job(1);
      a.epoch = 5;
      a.stage.stage_index = i;
      a.stage.num_stages = n;
      if (i > 0) a.neighbors.prev_stage = {peer_with_key(static_cast<uint8_t>(i), keys[i - 1])};
      if (i + 1 < n)
        a.neighbors.next_stage = {peer_with_key(static_cast<uint8_t>(i + 2), keys[i + 1])};
      a.optimizer.lr = 0.1f;
      a.optimizer.grad_accum = grad_accum;
      a.optimizer.sender_timeout_ms = 1000;
      a.optimizer.reducer_timeout_ms = 2000;
      a.optimizer.sparta_sync_interval = std::numeric_limits<uint32_t>::max();
      a.data = protocol::DataAssignment{};
      assigns.push_back(a);
    }
  }
  ~Pipeline() {
    blocking.join();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  static int& counter() {
    static int c = 0;
    return c;
  }

  std::optional<checkpoint::CheckpointCtx> ctx(uint32_t i, std::optional<uint64_t> every) {
    auto a = assigns[i];
    a.checkpoint.flush_every_steps = every;
    auto c = checkpoint::checkpoint_ctx_of(a, dek(), root.string(), std::nullopt, false, false,
                                           blocking.get_executor());
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }

  StageRun stage_run(uint32_t i, uint64_t total, std::unique_ptr<backend::Stage> stage = nullptr) {
    StageRun r;
    r.assign = assigns[i];
    r.transport = std::move(links[i]);
    r.role = StageRole::from_assignment(assigns[i]);
    r.identity = keys[i];
    r.node_id = node(static_cast<uint8_t>(i + 1));
    r.stage = stage ? std::move(stage) : std::make_unique<LinearStage>(kWidth, 11 + i);
    r.total_steps = total;
    r.synth_width = kWidth;
    r.completion_wait = 300ms;
    return r;
  }

  void relay() {
    for (size_t i = 0; i < coords.size(); ++i) {
      auto& got = coords[i]->received;
      while (relayed[i] < got.size()) {
        const auto m = got[relayed[i]++];
        std::optional<uint32_t> to;
        if (auto* h = std::get_if<msg::SessionHandshake>(&m)) to = h->payload.to_stage;
        if (auto* mb = std::get_if<msg::Microbatch>(&m)) to = mb->payload.dst_stage;
        if (auto* g = std::get_if<msg::Gradient>(&m)) to = g->payload.dst_stage;
        if (auto* tw = std::get_if<msg::TieWeight>(&m))
          to = tw->payload.from_stage == 0 ? static_cast<uint32_t>(coords.size() - 1) : 0;
        if (to && *to < coords.size()) coords[*to]->send(m);
      }
    }
  }

  // Runs every stage to its end, relaying between them.
  std::vector<RunResult> run_all(std::vector<StageRun> runs, std::chrono::seconds limit = 20s) {
    std::vector<RunResult> out(runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
      asio::co_spawn(
          ioc,
          [&, i]() -> asio::awaitable<void> {
            auto body = run_stage(std::move(runs[i]));
            out[i] = co_await std::move(body);
          },
          asio::detached);
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    auto all = [&] {
      for (auto& o : out)
        if (!o) return false;
      return true;
    };
    while (!all() && std::chrono::steady_clock::now() < end) {
      ioc.restart();
      ioc.run_one_for(2ms);
      relay();
    }
    return out;
  }

  std::vector<protocol::TrainHeartbeat> beats(uint32_t i, bool idle = false) const {
    std::vector<protocol::TrainHeartbeat> out;
    for (const auto& m : coords[i]->received)
      if (auto* h = std::get_if<msg::TrainHeartbeat>(&m))
        if (h->payload.idle_keepalive == idle) out.push_back(h->payload);
    return out;
  }
  size_t stored_objects() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
      n += e.is_regular_file();
    return n;
  }
};

// Collects the stage driver's log lines.
class StageLog {
 public:
  StageLog() : sink_(std::make_shared<Sink>()) {
    stage_log().sinks().push_back(sink_);
    saved_ = stage_log().level();
    stage_log().set_level(spdlog::level::debug);
  }
  ~StageLog() {
    auto& s = stage_log().sinks();
    s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
    stage_log().set_level(saved_);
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

TEST(StageLoop, TwoStagesTrainTheirLossDownAndFlushToTheStore) {
  StageLog log;
  Pipeline p(2, 8);
  auto r0 = p.stage_run(0, 30);
  auto r1 = p.stage_run(1, 30);
  r0.checkpoint = p.ctx(0, 10);
  r1.checkpoint = p.ctx(1, 10);
  std::vector<StageRun> runs;
  runs.push_back(std::move(r0));
  runs.push_back(std::move(r1));
  auto out = p.run_all(std::move(runs));
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_TRUE(out[i]) << "stage " << i << " did not end";
    ASSERT_TRUE(out[i]->has_value()) << out[i]->error();
    EXPECT_FALSE(out[i]->value()) << "no stop came: completed without an exit record";
  }
  const auto last = p.beats(1);
  ASSERT_EQ(last.size(), 30u);
  EXPECT_EQ(last.back().steps_completed, 30u);
  // The mean loss of the last five steps is well below that of the first five.
  auto mean = [&](size_t from) {
    float m = 0;
    for (size_t i = from; i < from + 5; ++i) m += last[i].local_loss / 5;
    return m;
  };
  EXPECT_GT(mean(0), 0.0f);
  EXPECT_LT(mean(25), mean(0) * 0.5f) << mean(0) << " -> " << mean(25);
  EXPECT_TRUE(last.back().grad_norm.has_value());
  EXPECT_EQ(p.beats(0).size(), 30u);
  // Flushes at 10, 20, 30 per stage, plus the final save of each.
  EXPECT_EQ(p.stored_objects(), 8u);
  EXPECT_EQ(log.count("training step stage=1 step=29 loss="), 1u);
  EXPECT_EQ(log.count("stage loop completed"), 2u);
  EXPECT_EQ(log.count("completed run: no stop within the wait — reconnecting"), 2u);
}

TEST(StageLoop, TiedFirstAndLastStagesExchangeTheirWeightsOnTheInterval) {
  Pipeline p(2, 2);
  for (uint32_t i = 0; i < 2; ++i) {
    p.assigns[i].optimizer.tie_sync_interval = 4;
    protocol::PeerRef partner = peer_with_key(static_cast<uint8_t>(2 - i), p.keys[1 - i]);
    p.assigns[i].tie_partner = partner;
  }
  std::vector<StageRun> runs;
  for (uint32_t i = 0; i < 2; ++i) runs.push_back(p.stage_run(i, 12));
  auto out = p.run_all(std::move(runs));
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(out[i] && out[i]->has_value()) << i;
    size_t ties = 0;
    for (const auto& m : p.coords[i]->received) ties += std::holds_alternative<msg::TieWeight>(m);
    EXPECT_EQ(ties, 3u) << "rounds after steps 4, 8 and 12 on stage " << i;
    // The beats after a round carry its round trip.
    const auto beats = p.beats(static_cast<uint32_t>(i));
    ASSERT_EQ(beats.size(), 12u);
    EXPECT_FALSE(beats[2].peer_rtt_us.has_value());
    EXPECT_TRUE(beats[3].peer_rtt_us.has_value());
  }
}

TEST(StageLoop, ARefreshedEpochIsAdoptedAcknowledgedAndTrainingGoesOn) {
  StageLog log;
  Pipeline p(2, 2);
  // The coordinator moves the job to epoch 6 with the same neighbours; the
  // refresh is queued on both links before the run starts.
  for (uint32_t i = 0; i < 2; ++i) {
    auto fresh = p.assigns[i];
    fresh.epoch = 6;
    p.coords[i]->send(assign_frame(fresh));
  }
  drive(p.ioc,
        [&] { return p.links[0]->inbound_queued() == 1 && p.links[1]->inbound_queued() == 1; });
  std::vector<StageRun> runs;
  for (uint32_t i = 0; i < 2; ++i) runs.push_back(p.stage_run(i, 6));
  auto out = p.run_all(std::move(runs));
  for (uint32_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(out[i] && out[i]->has_value()) << i << " " << (out[i] ? out[i]->error() : "");
    size_t acks = 0;
    for (const auto& m : p.coords[i]->received)
      if (auto* a = std::get_if<msg::MeshAssignAck>(&m)) acks += a->payload.epoch == 6;
    EXPECT_EQ(acks, 1u) << i;
    const auto beats = p.beats(i);
    ASSERT_EQ(beats.size(), 6u);
    EXPECT_EQ(beats.front().epoch, 5u);
    EXPECT_EQ(beats.back().epoch, 6u);
    EXPECT_EQ(beats.back().steps_completed, 6u);
  }
  EXPECT_EQ(log.count("stage adopting refreshed MeshAssign (autonomous)"), 2u);
}

TEST(StageLoop, ThreeStagesWithAMiddleTrainInStep) {
  Pipeline p(3, 3);
  std::vector<StageRun> runs;
  for (uint32_t i = 0; i < 3; ++i) runs.push_back(p.stage_run(i, 20));
  auto out = p.run_all(std::move(runs));
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_TRUE(out[i] && out[i]->has_value()) << i;
  }
  const auto last = p.beats(2);
  ASSERT_EQ(last.size(), 20u);
  float first = 0, end = 0;
  for (size_t i = 0; i < 5; ++i) first += last[i].local_loss, end += last[15 + i].local_loss;
  EXPECT_LT(end, first);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(p.beats(i).back().steps_completed, 20u);
}

TEST(StageLoop, AStopAfterTheFinalStepAnswersTheCompletionWaitButAnOlderEpochDoesNot) {
  Pipeline p(1);
  p.assigns[0].neighbors = {};
  auto r = p.stage_run(0, 3);
  r.completion_wait = 5s;
  auto& coord = *p.coords[0];
  // A stop of an older epoch comes first and must be passed over.
  coord.send(stop_frame(1, 4, protocol::JobStopKind::kCompletion));
  RunResult out;
  asio::co_spawn(
      p.ioc,
      [&]() -> asio::awaitable<void> {
        auto body = run_stage(std::move(r));
        out = co_await std::move(body);
      },
      asio::detached);
  drive(p.ioc, [&] { return p.beats(0).size() == 3; });
  settle(p.ioc);
  EXPECT_FALSE(out);
  coord.send(stop_frame(1, 5, protocol::JobStopKind::kCompletion));
  drive(p.ioc, [&] { return out.has_value(); });
  ASSERT_TRUE(out && out->has_value()) << (out ? out->error() : "");
  ASSERT_TRUE(out->value());
  const StageExit& exit = *out->value();
  EXPECT_EQ(exit.phase, "completed");
  EXPECT_FALSE(exit.refresh);
  EXPECT_EQ(exit.epoch, 5u);
  // Both stops are still queued, in arrival order.
  auto& q = exit.transport->pushback();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(std::get<msg::JobStop>(q[0].msg).payload.epoch, 4u);
  EXPECT_EQ(std::get<msg::JobStop>(q[1].msg).payload.epoch, 5u);
}

TEST(StageLoop, AQueuedStopEndsTheLoopAtTheTopBeforeAnyStep) {
  Pipeline p(1);
  p.assigns[0].neighbors = {};
  p.coords[0]->send(stop_frame(1, 5));
  drive(p.ioc, [&] { return p.links[0]->inbound_queued() == 1; });
  std::vector<StageRun> runs;
  runs.push_back(p.stage_run(0, 3));
  auto out = p.run_all(std::move(runs));
  ASSERT_TRUE(out[0] && out[0]->has_value());
  ASSERT_TRUE(out[0]->value());
  EXPECT_EQ(out[0]->value()->phase, "loop_top");
  EXPECT_TRUE(p.beats(0).empty());
}

// A stage whose shard cannot be snapshotted: the final save fails.
class NoSnapshotStage : public LinearStage {
 public:
  using LinearStage::LinearStage;
  backend::Result<std::vector<uint8_t>> snapshot_shard() override {
    return std::unexpected(backend::BackendError::io("snapshot refused by test"));
  }
};

TEST(StageLoop, AFailedFinalSaveEndsTheRunAsFailed) {
  StageLog log;
  Pipeline p(1);
  p.assigns[0].neighbors = {};
  auto r = p.stage_run(0, 2, std::make_unique<NoSnapshotStage>(kWidth, 3));
  r.checkpoint = p.ctx(0, std::nullopt);
  std::vector<StageRun> runs;
  runs.push_back(std::move(r));
  auto out = p.run_all(std::move(runs));
  ASSERT_TRUE(out[0]);
  ASSERT_FALSE(out[0]->has_value());
  EXPECT_NE(out[0]->error().find("final save: "), std::string::npos) << out[0]->error();
  EXPECT_EQ(log.count("the run's final save failed"), 1u);
  EXPECT_EQ(p.stored_objects(), 0u);
}

// A stage whose forward takes a while: the loop's beats must go on meanwhile.
class SlowStage : public LinearStage {
 public:
  using LinearStage::LinearStage;
  backend::Result<backend::Tensor> forward(const backend::Tensor& x) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return LinearStage::forward(x);
  }
};

TEST(StageLoop, TheKeepaliveRepeatsTheLastBeatWhileAStepRuns) {
  ::setenv("QUORVANE_HEARTBEAT_KEEPALIVE_MS", "+20", 1);
  Pipeline p(1, 1);
  p.assigns[0].neighbors = {};
  std::vector<StageRun> runs;
  runs.push_back(p.stage_run(0, 3, std::make_unique<SlowStage>(kWidth, 5)));
  auto out = p.run_all(std::move(runs));
  ::unsetenv("QUORVANE_HEARTBEAT_KEEPALIVE_MS");
  ASSERT_TRUE(out[0] && out[0]->has_value());
  EXPECT_EQ(p.beats(0).size(), 3u);
  // Steps 1 and 2 each ran 150 ms after a beat: several keepalive repeats,
  // each the last step's figures; none before the first step reported.
  const auto idle = p.beats(0, true);
  EXPECT_GE(idle.size(), 4u);
  for (const auto& b : idle) EXPECT_GE(b.steps_completed, 1u);
}

TEST(StageLoop, StartupRefusesBrokenReducerTimings) {
  protocol::OptimizerConfig o;
  o.sender_timeout_ms = 100;
  o.reducer_timeout_ms = 100;
  o.sparta_sync_interval = 10;
  auto r = check_sparta_invariants(o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("reducer_timeout_ms (100) must be strictly greater than "
                           "sender_timeout_ms (100)"),
            std::string::npos);
  o.reducer_timeout_ms = 101;
  struct Case {
    uint32_t interval, window;
    bool ok;
  };
  for (auto c : {Case{10, 5, false}, Case{10, 4, true}, Case{0xFFFFFFFF, 0x90000000, true}}) {
    o.sparta_sync_interval = c.interval;
    o.block_window = c.window;
    EXPECT_EQ(check_sparta_invariants(o).has_value(), c.ok) << c.interval << " " << c.window;
  }
}

TEST(StageLoop, WindowAndDepth) {
  protocol::OptimizerConfig o;
  EXPECT_EQ(step_window(o), 1u);
  o.grad_accum = 8;
  EXPECT_EQ(in_flight_depth(o, 4), 5u);
  o.pipeline_in_flight = 0;
  EXPECT_EQ(in_flight_depth(o, 4), 1u);
  o.grad_accum = 4096;
  o.pipeline_in_flight = 5000;
  EXPECT_EQ(in_flight_depth(o, 4), 2048u);
}

TEST(StageLoop, AssignmentAdmissionChecksKernelLimits) {
  protocol::MeshAssign a = protocol::MeshAssign::defaults();
  EXPECT_TRUE(validated_assign(a));
  a.execution.revoked_kernel_hashes.push_back(std::string(63, 'a'));
  auto r = validated_assign(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("MeshAssign kernel execution config failed node-side admission "
                            "validation: ",
                            0),
            0u);
}

}  // namespace
}  // namespace quorvane::node

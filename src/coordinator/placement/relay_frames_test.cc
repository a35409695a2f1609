// Relays between registered nodes whose queues are written to real loopback
// WebSocket links; the test reads what each destination receives.
#include "coordinator/placement/relay_frames.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "coordinator/registry/test_support.h"
#include "transport/inbound.h"
#include "transport/test_support.h"
#include "transport/write_loop.h"

namespace quorvane::coordinator::placement {
namespace {

using namespace coordinator::testing;
using namespace transport::testing;
using protocol::NodeId;
using protocol::TrainMsg;
namespace msg = protocol::msg;

struct Captured {
  Captured() {
    sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    spdlog::default_logger()->sinks().push_back(sink);
  }
  ~Captured() {
    auto& s = spdlog::default_logger()->sinks();
    s.erase(std::remove(s.begin(), s.end(), sink), s.end());
  }
  bool has(std::string_view text) const { return out.str().find(text) != std::string::npos; }
  std::ostringstream out;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
};

const protocol::JobId kJob = protocol::JobId::from_bytes({7});
const protocol::JobId kOther = protocol::JobId::from_bytes({8});

struct LiveNode {
  LinkPair link;
  std::optional<transport::Frames<TrainMsg>> peer;
};

class RelayTest : public ::testing::Test {
 protected:
  // Registers nodes 1..n, each with a live link.
  void live(uint8_t n) {
    for (uint8_t b = 1; b <= n; ++b) {
      auto& ln = nodes_[b];
      ln.link = link_pair(ioc_);
      auto [tx, outbound] = NodeTx::bounded(ln.link.server->executor());
      asio::co_spawn(ln.link.server->executor(),
                     transport::write_loop(ln.link.server, std::move(outbound), std::nullopt),
                     asio::detached);
      reg_.admit(node(node_id(b), tx));
      ln.peer.emplace(ln.link.client);
    }
  }
  // The next frame node b receives.
  TrainMsg next(uint8_t b) {
    auto got = run(ioc_, nodes_[b].peer->next());
    EXPECT_TRUE(got && *got);
    return got && *got ? **got : TrainMsg{};
  }

  asio::io_context ioc_;
  Registry reg_;
  RelayDrops drops_;
  Relay r_{reg_, drops_};
  std::map<uint8_t, LiveNode> nodes_;
};

protocol::TensorEnvelope tensor(uint32_t src, uint32_t dst, uint64_t id,
                                protocol::JobId job = kJob) {
  protocol::TensorEnvelope e;
  e.job_id = job;
  e.src_stage = src;
  e.dst_stage = dst;
  e.microbatch_id = id;
  e.ciphertext = {1, 2, 3};
  return e;
}

// 3 stages x 2 replicas: stage s, replica j is node 1 + 2s + j.
StageMap three_by_two() {
  return StageMap::new_2d(kJob, 3, 2,
                          {node_id(1), node_id(2), node_id(3), node_id(4), node_id(5), node_id(6)});
}

TEST_F(RelayTest, TensorDirectionDecidesTheVariant) {
  live(6);
  auto map = three_by_two();
  EXPECT_TRUE(relay(r_, map, node_id(2), tensor(0, 1, 5)));  // replica 1 of stage 0
  EXPECT_EQ(next(4), TrainMsg{msg::Microbatch{tensor(0, 1, 5)}});
  EXPECT_TRUE(relay(r_, map, node_id(5), tensor(2, 1, 6)));
  EXPECT_EQ(next(3), TrainMsg{msg::Gradient{tensor(2, 1, 6)}});
}

TEST_F(RelayTest, TensorOnlyFromTheClaimedStageToItsNeighbour) {
  live(6);
  auto map = three_by_two();
  Captured log;
  // Node 3 holds stage 1 but claims stage 0: it could otherwise reach stage 1's holders as
  // if it were the stage before them.
  EXPECT_FALSE(relay(r_, map, node_id(3), tensor(0, 1, 1)));
  EXPECT_TRUE(log.has("relay: sender does not hold src_stage in this job — dropped"));
  // Stage 0 skipping to stage 2, and a frame addressed to its own stage.
  EXPECT_FALSE(relay(r_, map, node_id(1), tensor(0, 2, 2)));
  EXPECT_FALSE(relay(r_, map, node_id(3), tensor(1, 1, 3)));
  EXPECT_TRUE(log.has("relay: dst_stage is not a neighbour of src_stage — dropped"));
  // A node outside the map and a frame of another job.
  EXPECT_FALSE(relay(r_, map, node_id(9), tensor(0, 1, 4)));
  EXPECT_TRUE(log.has("relay: src node not in stage map"));
  EXPECT_FALSE(relay(r_, map, node_id(1), tensor(0, 1, 5, kOther)));
  EXPECT_TRUE(log.has("relay: job_id mismatch"));
  // The same sender's honest frame still passes, and is the first thing stage 1 sees.
  EXPECT_TRUE(relay(r_, map, node_id(1), tensor(0, 1, 6)));
  EXPECT_EQ(next(3), TrainMsg{msg::Microbatch{tensor(0, 1, 6)}});
}

TEST_F(RelayTest, DepartedAndUnregisteredDestinations) {
  live(2);  // nodes 3..6 are not registered
  auto map = three_by_two();
  Captured log;
  EXPECT_FALSE(relay(r_, map, node_id(1), tensor(0, 1, 1)));
  EXPECT_TRUE(log.has("relay: dst node not in registry"));
  map.mark_departed(node_id(3));
  EXPECT_FALSE(relay(r_, map, node_id(1), tensor(0, 1, 1)));
  EXPECT_TRUE(log.has("relay: dst is a departed holder — dropped"));
}

protocol::TieWeightEnvelope tie(uint32_t from, uint64_t step) {
  protocol::TieWeightEnvelope e;
  e.job_id = kJob;
  e.from_stage = from;
  e.sender_step = step;
  return e;
}

TEST_F(RelayTest, TiedWeightsGoToTheOtherEnd) {
  live(4);
  // 4 stages x 1 replica.
  auto map = StageMap::new_2d(kJob, 4, 1, {node_id(1), node_id(2), node_id(3), node_id(4)});
  EXPECT_TRUE(relay_tie_weight(r_, map, node_id(1), tie(0, 1)));
  EXPECT_EQ(next(4), TrainMsg{msg::TieWeight{tie(0, 1)}});
  EXPECT_TRUE(relay_tie_weight(r_, map, node_id(4), tie(3, 2)));
  EXPECT_EQ(next(1), TrainMsg{msg::TieWeight{tie(3, 2)}});
  Captured log;
  EXPECT_FALSE(relay_tie_weight(r_, map, node_id(2), tie(0, 3)));  // does not hold stage 0
  EXPECT_TRUE(log.has("tie_weight relay: sender does not hold from_stage in this job — dropped"));
}

TEST_F(RelayTest, InferenceHops) {
  live(3);
  auto map = StageMap::new_2d(kJob, 3, 1, {node_id(1), node_id(2), node_id(3)});
  auto token = [](uint32_t src, uint32_t dst, bool eos) {
    protocol::InferToken t;
    t.job_id = kJob;
    t.src_stage = src;
    t.dst_stage = dst;
    t.eos = eos;
    return t;
  };
  Captured log;
  EXPECT_TRUE(relay_infer_token(r_, map, node_id(3), token(2, 0, false)));
  EXPECT_EQ(next(1), TrainMsg{msg::InferToken{token(2, 0, false)}});
  EXPECT_FALSE(relay_infer_token(r_, map, node_id(3), token(2, 0, true)));
  EXPECT_TRUE(log.has("infer relay: hop goes against its direction — dropped"));
  EXPECT_TRUE(relay_infer_token(r_, map, node_id(3), token(2, 1, true)));
  EXPECT_EQ(next(2), TrainMsg{msg::InferToken{token(2, 1, true)}});
  EXPECT_TRUE(relay_infer_token(r_, map, node_id(2), token(1, 0, true)));
  EXPECT_EQ(next(1), TrainMsg{msg::InferToken{token(1, 0, true)}});
  // An activation from a node that does not hold the stage it names.
  protocol::InferActivation a;
  a.job_id = kJob;
  a.src_stage = 0;
  a.dst_stage = 1;
  EXPECT_FALSE(relay_infer_activation(r_, map, node_id(2), a));
  EXPECT_TRUE(log.has("infer relay: sender does not hold src_stage in this job — dropped"));
  EXPECT_TRUE(relay_infer_activation(r_, map, node_id(1), a));
  EXPECT_EQ(next(2), TrainMsg{msg::InferActivation{a}});

  // One stage: feedback never passes.
  auto one = StageMap::new_2d(kJob, 1, 1, {node_id(1)});
  EXPECT_FALSE(relay_infer_token(r_, one, node_id(1), token(0, 0, false)));

  protocol::InferTokenBatch b;
  b.job_id = kJob;
  b.src_stage = 2;
  b.dst_stage = 0;
  b.request_ids.resize(3);
  b.positions = {1, 2, 3};
  b.eos = {false, true};
  EXPECT_FALSE(relay_infer_token_batch(r_, map, node_id(3), b));
  EXPECT_TRUE(log.has("infer token batch relay: inconsistent row metadata"));
  protocol::InferActivationBatch ab;
  ab.job_id = kJob;
  ab.src_stage = 0;
  ab.dst_stage = 1;
  ab.request_ids.resize(2);
  ab.positions = {0, 0};
  ab.shape = {3, 8};
  EXPECT_FALSE(relay_infer_activation_batch(r_, map, node_id(1), ab));
  EXPECT_TRUE(log.has("infer batch relay: inconsistent row metadata"));
}

TEST_F(RelayTest, CancelFansOutToALane) {
  live(6);
  auto map = three_by_two();
  protocol::InferCancel c;
  c.job_id = kJob;
  EXPECT_EQ(relay_infer_cancel(r_, map, c, 1u), 3u);
  for (uint8_t b : {2, 4, 6}) EXPECT_EQ(next(b), TrainMsg{msg::InferCancel{c}});
  EXPECT_EQ(relay_infer_cancel(r_, map, c, 2u), 0u);
  c.job_id = kOther;
  EXPECT_EQ(relay_infer_cancel(r_, map, c, std::nullopt), 0u);
  // The same node in two slots is told once.
  auto shared = StageMap::new_2d(kJob, 2, 1, {node_id(1), node_id(1)});
  c.job_id = kJob;
  EXPECT_EQ(relay_infer_cancel(r_, shared, c, std::nullopt), 1u);
}

TEST(RelayBackpressure, FullLaneCountsADropAndKeepsTheConnection) {
  asio::io_context ioc;
  Registry reg;
  RelayDrops drops;
  Relay r{reg, drops};
  auto a = connection(ioc);
  auto b = connection(ioc, 256, 1);  // one bulk frame fills the lane; nobody drains it
  reg.admit(node(node_id(1), a.tx));
  reg.admit(node(node_id(2), b.tx));
  auto map = StageMap::new_2d(kJob, 2, 1, {node_id(1), node_id(2)});
  Captured log;
  EXPECT_TRUE(relay(r, map, node_id(1), tensor(0, 1, 1)));
  EXPECT_FALSE(relay(r, map, node_id(1), tensor(0, 1, 2)));
  EXPECT_EQ(drops.bulk.load(), 1u);
  EXPECT_EQ(drops.control.load(), 0u);
  EXPECT_TRUE(log.has("relay backpressure: outbound channel full, frame dropped"));
  EXPECT_NE(reg.get(node_id(2)), nullptr);
}

}  // namespace
}  // namespace quorvane::coordinator::placement

// Relaying and broadcasting to registered nodes whose queues are drained by
// the link's real writer over loopback WebSocket links.
#include "coordinator/registry/relay.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "coordinator/registry/test_support.h"
#include "transport/inbound.h"
#include "transport/test_support.h"
#include "transport/write_loop.h"

namespace quorvane::coordinator {
namespace {

using namespace testing;
using namespace transport::testing;
using protocol::NodeId;
using protocol::TrainMsg;
namespace msg = protocol::msg;

// Captures what the default logger writes while alive.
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

TrainMsg activation(uint64_t id) {
  msg::Microbatch m;
  m.payload.job_id = kJob;
  m.payload.microbatch_id = id;
  return TrainMsg{std::move(m)};
}

// A registered node whose queue is written to a real link; `peer` reads it.
struct LiveNode {
  LinkPair link;
  std::optional<transport::Frames<TrainMsg>> peer;
};

LiveNode live(asio::io_context& ioc, Registry& reg, uint8_t b) {
  LiveNode n{link_pair(ioc), std::nullopt};
  auto [tx, outbound] = NodeTx::bounded(n.link.server->executor());
  asio::co_spawn(n.link.server->executor(),
                 transport::write_loop(n.link.server, std::move(outbound), std::nullopt),
                 asio::detached);
  reg.admit(node(node_id(b), tx));
  n.peer.emplace(n.link.client);
  return n;
}

TEST(Relay, FrameReachesTheDestinationCellsHolderOverItsLink) {
  asio::io_context ioc;
  Registry reg;
  auto a = live(ioc, reg, 1);
  auto b = live(ioc, reg, 2);
  ASSERT_TRUE(a.link.client && b.link.client);
  // 2 stages x 1 replica: node 1 holds stage 0, node 2 stage 1.
  auto map = StageMap::new_2d(kJob, 2, 1, {node_id(1), node_id(2)});
  EXPECT_EQ(relay_on_map(reg, map, kJob, node_id(1), 1, std::nullopt, RelayPath::kPipeline,
                         activation(5)),
            RelayResult::kQueued);
  auto got = run(ioc, b.peer->next());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, activation(5));
}

TEST(Relay, DropsAreReportedInCheckOrderWithTheirEvents) {
  asio::io_context ioc;
  Registry reg;
  Conn c1 = connection(ioc), c2 = connection(ioc);
  reg.admit(node(node_id(1), c1.tx));
  reg.admit(node(node_id(2), c2.tx));
  auto map = StageMap::new_2d(kJob, 2, 2, {node_id(1), node_id(1), node_id(2), node_id(3)});
  Captured log;
  EXPECT_EQ(relay_on_map(reg, map, protocol::JobId::from_bytes({8}), node_id(1), 1, std::nullopt,
                         RelayPath::kPipeline, activation(1)),
            RelayResult::kJobMismatch);
  EXPECT_EQ(relay_on_map(reg, map, kJob, node_id(9), 1, std::nullopt, RelayPath::kPipeline,
                         activation(1)),
            RelayResult::kSenderNotInMap);
  EXPECT_EQ(relay_on_map(reg, map, kJob, node_id(1), 2, std::nullopt, RelayPath::kReplicaSync,
                         activation(1)),
            RelayResult::kUnknownCell);
  EXPECT_TRUE(log.has("replica_sync relay: unknown dst (stage, replica) stage=2 dst_replica=0"));
  EXPECT_EQ(
      relay_on_map(reg, map, kJob, node_id(1), 1, 5, RelayPath::kSessionHandshake, activation(1)),
      RelayResult::kUnknownCell);
  EXPECT_TRUE(log.has("session_handshake relay: unknown dst (stage, replica) to_stage=1"));
  // Node 3 (stage 1, replica 1) is not registered.
  EXPECT_EQ(relay_on_map(reg, map, kJob, node_id(1), 1, 1, RelayPath::kPipeline, activation(1)),
            RelayResult::kNotInRegistry);
  EXPECT_TRUE(log.has("relay: dst node not in registry node=" + node_id(3).to_string()));
  map.mark_departed(node_id(2));
  EXPECT_EQ(relay_on_map(reg, map, kJob, node_id(1), 1, std::nullopt, RelayPath::kPipeline,
                         activation(1)),
            RelayResult::kDeparted);
  EXPECT_TRUE(log.has("relay: dst is a departed holder — dropped node=" + node_id(2).to_string()));
  EXPECT_EQ(c2.tx.queued_frames(), 0u);
  EXPECT_EQ(relay_to_node(reg, node_id(4), NodeHop::kInfer, "token batch", activation(1)),
            RelayResult::kNotInRegistry);
  EXPECT_TRUE(log.has("infer relay: dst node not in registry node=" + node_id(4).to_string() +
                      " what=token batch"));
  EXPECT_EQ(relay_to_node(reg, node_id(2), NodeHop::kTieWeight, "", activation(1)),
            RelayResult::kQueued);
}

TEST(Broadcast, ReachesEveryRegisteredNodeOverItsLink) {
  asio::io_context ioc;
  Registry reg;
  auto a = live(ioc, reg, 1);
  auto b = live(ioc, reg, 2);
  const NodeId ids[] = {node_id(1), node_id(3), node_id(2)};
  reg.broadcast(ids, TrainMsg{msg::CoordinatorDraining{}});
  const NodeId both[] = {node_id(1), node_id(2)};
  ASSERT_TRUE(reg.broadcast_atomic_control(both, TrainMsg{msg::JobStop{}}));
  for (auto* n : {&a, &b}) {
    auto first = run(ioc, n->peer->next());
    auto second = run(ioc, n->peer->next());
    ASSERT_TRUE(first && *first && second && *second);
    EXPECT_EQ((*first)->tag(), "coordinator_draining");
    EXPECT_EQ((*second)->tag(), "job_stop");
  }
}

}  // namespace
}  // namespace quorvane::coordinator

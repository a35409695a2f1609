// Peer links between two network namespaces joined by a veth pair: 16 MiB
// frames cross directly (also with 10 ms of delay each way), and through the
// embedded relay when direct UDP is dropped, with the path counters saying
// which way they went; an unassigned peer is refused. Needs root (ip netns,
// tc); skips with a message otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "crypto/ed25519.h"
#include "crypto/random_bytes.h"
#include "crypto/relay_map_signing.h"
#include "node/peer/peer_env.h"
#include "node/peer/peer_link_manager.h"
#include "node/transport/inbound_queue.h"
#include "node/transport/peer_frame.h"
#include "node/transport/peer_routes.h"

namespace quorvane::node::peer {
namespace {

using namespace std::chrono_literals;

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 20000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

protocol::NodeId node_id(uint8_t b) {
  std::array<uint8_t, 16> x{};
  x.fill(b);
  return protocol::NodeId::from_bytes(x);
}
protocol::JobId job() {
  std::array<uint8_t, 16> x{};
  x.fill(1);
  return protocol::JobId::from_bytes(x);
}
protocol::TrainMsg microbatch(uint32_t src, uint32_t dst, size_t bytes) {
  protocol::TensorEnvelope e;
  e.job_id = job();
  e.epoch = 1;
  e.src_stage = src;
  e.dst_stage = dst;
  e.ciphertext.assign(bytes, 0x5a);
  return protocol::msg::Microbatch{e};
}

// One node living in a namespace: its own io_context on a thread that
// entered the namespace, so every socket it opens is there.
struct NsNode {
  protocol::NodeId id;
  std::string ns, addr;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::unique_ptr<PeerLinkManager> m;
  std::unique_ptr<PeerRelayServer> relay;
  std::shared_ptr<InboundBudget> budget = InboundBudget::create(InboundLimits::coordinator_link());
  Sender<Held> inbound_tx;
  Receiver<Held> inbound_rx;
  Sender<protocol::TrainMsg> coord_tx;
  Receiver<protocol::TrainMsg> coord_rx;
  bool ok = false;

  template <class F>
  auto call(F f) {
    return asio::co_spawn(io, f(), asio::use_future).get();
  }

  NsNode(uint8_t b, std::string ns_name, std::string ip) : id(node_id(b)), ns(ns_name), addr(ip) {
    work.emplace(io.get_executor());
    std::promise<bool> entered;
    thread = std::thread([this, &entered] {
      int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
      bool in = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) close(fd);
      entered.set_value(in);
      io.run();
    });
    if (!entered.get_future().get()) return;
    auto ep = call([this]() -> asio::awaitable<std::shared_ptr<QuicEndpoint>> {
      auto e = QuicEndpoint::bind(io.get_executor(), {.bind = addr + ":0"});
      co_return e ? *e : nullptr;
    });
    if (!ep) return;
    auto r = PeerLinkManager::from_endpoint(id, ep, nullptr, std::nullopt);
    if (!r) return;
    m = std::move(*r);
    std::tie(inbound_tx, inbound_rx) = make_chan<Held>();
    std::tie(coord_tx, coord_rx) = make_chan<protocol::TrainMsg>();
    std::lock_guard g(m->handle().shared->inbound_mu);
    m->handle().shared->inbound = InboundInject(InjectTx(inbound_tx, budget));
    ok = true;
  }
  ~NsNode() {
    if (m) call([this]() -> asio::awaitable<void> { co_await m->shutdown(); });
    asio::post(io, [this] {
      m.reset();
      relay.reset();
    });
    work.reset();
    std::this_thread::sleep_for(50ms);
    io.stop();
    thread.join();
  }
  PeerLinkTotals totals() { return m->handle().snapshot_metrics().totals; }
};

class PeerNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    tag_ = std::to_string(getpid() % 100000);
    a_ = "qva" + tag_;
    b_ = "qvb" + tag_;
    if (geteuid() != 0 || !sh("ip netns add " + a_)) {
      GTEST_SKIP() << "network namespaces cannot be created here (needs root and ip netns)";
    }
    created_ = true;
    bool ok = sh("ip netns add " + b_) &&
              sh("ip link add va" + tag_ + " netns " + a_ + " type veth peer name vb" + tag_ +
                 " netns " + b_) &&
              sh("ip -n " + a_ + " addr add 10.77.0.1/24 dev va" + tag_) &&
              sh("ip -n " + b_ + " addr add 10.77.0.2/24 dev vb" + tag_) &&
              sh("ip -n " + a_ + " link set va" + tag_ + " up") &&
              sh("ip -n " + b_ + " link set vb" + tag_ + " up") &&
              sh("ip -n " + a_ + " link set lo up") && sh("ip -n " + b_ + " link set lo up");
    if (!ok) GTEST_SKIP() << "the veth pair between the namespaces cannot be set up";
  }
  void TearDown() override {
    if (!created_) return;
    sh("ip netns del " + a_);
    sh("ip netns del " + b_);
  }
  bool delay(int ms) {
    return sh("ip netns exec " + a_ + " tc qdisc add dev va" + tag_ + " root netem delay " +
              std::to_string(ms) + "ms") &&
           sh("ip netns exec " + b_ + " tc qdisc add dev vb" + tag_ + " root netem delay " +
              std::to_string(ms) + "ms");
  }
  // b's peer endpoint gets an address of its own that a cannot reach, while
  // the relay's TCP between the namespaces' first addresses still flows.
  bool isolate_direct_path() {
    return sh("ip -n " + b_ + " addr add 10.77.1.2/24 dev vb" + tag_) &&
           sh("ip -n " + a_ + " route add blackhole 10.77.1.2/32");
  }

  static PeerRoute route(NsNode& self, uint32_t s, NsNode& peer, uint32_t p) {
    PeerRoute r;
    r.endpoint_label.assign(kPeerProtocol.begin(), kPeerProtocol.end());
    r.direct_addrs = peer.m->endpoint()->direct_addrs();
    r.job_id = job();
    r.epoch = 1;
    r.local_node = self.id;
    r.peer_node = peer.id;
    r.peer_key = peer.m->endpoint()->id();
    r.send_tag = edge_tag(job(), 1, self.id, peer.id, s, p);
    r.recv_tag = edge_tag(job(), 1, peer.id, self.id, p, s);
    r.local_stage = s;
    r.peer_stage = p;
    return r;
  }
  static void install(NsNode& n, const PeerRoute& r) {
    install_assignment_routes(n.m->handle().shared->routes, *n.m->handle().shared->metrics, job(),
                              1, RouteMap{{r.peer_stage, r}});
  }
  static void send(NsNode& from, const PeerRoute& r, size_t bytes) {
    ASSERT_TRUE(
        from.m->handle()
            .shared->peer_tx
            .send(PeerOutbound{microbatch(r.local_stage, r.peer_stage, bytes), r, from.coord_tx})
            .has_value());
  }

  std::string tag_, a_, b_;
  bool created_ = false;
};

constexpr size_t kBig = (16u << 20) - 4096;  // the encoded frame stays within 16 MiB

TEST_F(PeerNetns, SixteenMiBFramesCrossDirectly) {
  NsNode a(1, a_, "10.77.0.1"), b(2, b_, "10.77.0.2");
  ASSERT_TRUE(a.ok && b.ok);
  auto ab = route(a, 0, b, 1);
  install(a, ab);
  install(b, route(b, 1, a, 0));
  send(a, ab, kBig);
  ASSERT_TRUE(eventually(
      [&] { return b.inbound_rx.queued() == 1 && a.totals().peer_frames_sent == 1; }, 60000ms));
  auto ta = a.totals(), tb = b.totals();
  EXPECT_EQ(ta.peer_direct_bytes_sent, ta.peer_bytes_sent);
  EXPECT_GT(ta.peer_direct_bytes_sent, kBig);
  EXPECT_EQ(tb.peer_direct_bytes_received, tb.peer_bytes_received);
  EXPECT_EQ(ta.peer_relay_bytes_sent, 0u);
}

TEST_F(PeerNetns, SixteenMiBFramesCrossDirectlyWithTenMillisecondsOfDelay) {
  if (!delay(10)) GTEST_SKIP() << "tc netem is not available in this kernel";
  NsNode a(1, a_, "10.77.0.1"), b(2, b_, "10.77.0.2");
  ASSERT_TRUE(a.ok && b.ok);
  auto ab = route(a, 0, b, 1);
  install(a, ab);
  install(b, route(b, 1, a, 0));
  send(a, ab, kBig);
  send(a, ab, kBig);
  ASSERT_TRUE(eventually(
      [&] { return b.inbound_rx.queued() == 2 && a.totals().peer_frames_sent == 2; }, 60000ms));
  auto ta = a.totals(), tb = b.totals();
  EXPECT_EQ(ta.peer_direct_bytes_sent, ta.peer_bytes_sent);
  EXPECT_GT(ta.peer_direct_bytes_sent, 2 * kBig);
  EXPECT_EQ(tb.peer_direct_bytes_received, tb.peer_bytes_received);
  EXPECT_EQ(ta.peer_relay_bytes_sent, 0u);
  auto edges = a.m->handle().snapshot_metrics().edges;
  ASSERT_EQ(edges.size(), 1u);
  ASSERT_TRUE(edges[0].values.last_rtt_us.has_value());
  EXPECT_GE(*edges[0].values.last_rtt_us, 15000u);  // 10 ms each way
}

TEST_F(PeerNetns, FramesTakeTheRelayWhenDirectUdpCannotPass) {
  ASSERT_TRUE(isolate_direct_path());
  NsNode a(1, a_, "10.77.0.1"), b(2, b_, "10.77.1.2");
  ASSERT_TRUE(a.ok && b.ok);
  // a runs the relay; both join it from the coordinator-signed relay map.
  auto admit = std::make_shared<RelayAdmission>();
  std::vector<EndpointId> admitted{a.m->endpoint()->id(), b.m->endpoint()->id()};
  admit->set([admitted](const EndpointId& id) {
    return std::find(admitted.begin(), admitted.end(), id) != admitted.end();
  });
  PeerRelayServerOptions opts;
  opts.bind_addr = "10.77.0.1:0";
  auto url = a.call([&]() -> asio::awaitable<std::string> {
    auto r = co_await PeerRelayServer::start(a.io.get_executor(), opts, admit);
    if (!r) co_return std::string();
    a.relay = std::move(*r);
    co_return "http://" + a.relay->bound_addr();
  });
  ASSERT_FALSE(url.empty());
  auto seed = crypto::random_bytes<32>();
  protocol::PeerRelayMap map;
  map.relays.push_back({.relay_url = url, .expires_at_ms = unix_now_ms() + 600000});
  crypto::sign_relay_map_with_seed(map, seed);
  for (NsNode* n : {&a, &b}) {
    auto applied = std::make_shared<AppliedRelays>();
    ASSERT_TRUE(n->call([&]() -> asio::awaitable<bool> {
      co_return apply_peer_relay_map(*n->m->endpoint(), *applied, crypto::ed25519_public(seed), map)
          .has_value();
    }));
  }
  ASSERT_TRUE(eventually([&] {
    return a.call([&]() -> asio::awaitable<size_t> { co_return a.relay->clients(); }) == 2;
  }));
  auto ab = route(a, 0, b, 1);
  ab.peer_relay_url = url;
  install(a, ab);
  install(b, route(b, 1, a, 0));
  send(a, ab, kBig);
  ASSERT_TRUE(eventually(
      [&] { return b.inbound_rx.queued() == 1 && a.totals().peer_frames_sent == 1; }, 60000ms));
  auto ta = a.totals(), tb = b.totals();
  EXPECT_EQ(ta.peer_relay_bytes_sent, ta.peer_bytes_sent);
  EXPECT_GT(ta.peer_relay_bytes_sent, kBig);
  EXPECT_EQ(tb.peer_relay_bytes_received, tb.peer_bytes_received);
  EXPECT_EQ(ta.peer_direct_bytes_sent, 0u);
  EXPECT_EQ(ta.coordinator_fallback_frames, 0u);
}

TEST_F(PeerNetns, AnUnassignedPeerIsRefused) {
  NsNode a(1, a_, "10.77.0.1"), b(2, b_, "10.77.0.2");
  ASSERT_TRUE(a.ok && b.ok);
  auto ab = route(a, 0, b, 1);
  install(a, ab);  // b names no route to a
  send(a, ab, 1000);
  ASSERT_TRUE(eventually([&] { return a.coord_rx.queued() == 1; }));
  EXPECT_EQ(b.totals().invalid_inbound_frames, 2u);
  EXPECT_EQ(b.inbound_rx.queued(), 0u);
  EXPECT_EQ(a.totals().peer_frames_sent, 0u);
  EXPECT_EQ(a.totals().coordinator_fallback_frames, 1u);
}

}  // namespace
}  // namespace quorvane::node::peer

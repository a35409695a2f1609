// Two peer link managers on real loopback UDP: frames cross (up to the
// 16 MiB cap) into the inbound queue, unassigned and misidentified peers are
// refused, the embedded relay carries frames when a peer has no direct
// address, and shutdown is orderly.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <thread>

#include "crypto/ed25519.h"
#include "crypto/identity_binding.h"
#include "crypto/random_bytes.h"
#include "crypto/relay_map_signing.h"
#include "node/peer/peer_env.h"
#include "node/peer/peer_link_manager.h"
#include "node/transport/inbound_queue.h"
#include "node/transport/peer_frame.h"
#include "node/transport/test_support.h"

namespace quorvane::node::peer {
namespace {

using namespace std::chrono_literals;
using node::testing::drive;
using node::testing::job;
using node::testing::microbatch;
using node::testing::node;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> a, std::chrono::milliseconds limit = 20000ms) {
  auto fut = asio::co_spawn(io, std::move(a), asio::use_future);
  EXPECT_TRUE(drive(
      io, [&] { return fut.wait_for(0s) == std::future_status::ready; }, limit));
  return fut.get();
}
inline void run(asio::io_context& io, asio::awaitable<void> a,
                std::chrono::milliseconds limit = 20000ms) {
  auto fut = asio::co_spawn(io, std::move(a), asio::use_future);
  EXPECT_TRUE(drive(
      io, [&] { return fut.wait_for(0s) == std::future_status::ready; }, limit));
  fut.get();
}

// A node: its manager, its inbound queue and the coordinator queue it
// falls back to.
struct Node {
  protocol::NodeId id;
  std::unique_ptr<PeerLinkManager> m;
  std::shared_ptr<InboundBudget> budget = InboundBudget::create(InboundLimits::coordinator_link());
  Sender<Held> inbound_tx;
  Receiver<Held> inbound_rx;
  Sender<protocol::TrainMsg> coord_tx;
  Receiver<protocol::TrainMsg> coord_rx;

  Node(asio::io_context& io, uint8_t b) : id(node(b)) {
    auto r = run(io, PeerLinkManager::start_inner_with_loopback(io.get_executor(), id, true, true));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    m = std::move(*r);
    std::tie(inbound_tx, inbound_rx) = make_chan<Held>();
    std::tie(coord_tx, coord_rx) = make_chan<protocol::TrainMsg>();
    std::lock_guard g(m->handle().shared->inbound_mu);
    m->handle().shared->inbound = InboundInject(InjectTx(inbound_tx, budget));
  }
  PeerLinkShared& shared() { return *m->handle().shared; }
  PeerLinkTotals totals() { return m->handle().snapshot_metrics().totals; }
  EndpointId key() { return m->endpoint()->id(); }
};

// The route from `self` (stage `s`) to `peer` (stage `p`) of job 1, epoch 1.
PeerRoute route(const Node& self, uint32_t s, Node& peer, uint32_t p) {
  PeerRoute r;
  r.endpoint_label.assign(kPeerProtocol.begin(), kPeerProtocol.end());
  r.direct_addrs = peer.m->endpoint()->direct_addrs();
  r.job_id = job(1);
  r.epoch = 1;
  r.local_node = self.id;
  r.peer_node = peer.id;
  r.peer_key = peer.key();
  r.send_tag = edge_tag(job(1), 1, self.id, peer.id, s, p);
  r.recv_tag = edge_tag(job(1), 1, peer.id, self.id, p, s);
  r.local_stage = s;
  r.peer_stage = p;
  return r;
}

void install(Node& n, const PeerRoute& r) {
  install_assignment_routes(n.shared().routes, *n.shared().metrics, job(1), 1,
                            RouteMap{{r.peer_stage, r}});
}

void send(Node& from, const PeerRoute& r, protocol::TrainMsg m) {
  ASSERT_TRUE(from.shared().peer_tx.send(PeerOutbound{std::move(m), r, from.coord_tx}).has_value());
}

struct PeerLinkTest : ::testing::Test {
  asio::io_context io;
  void shutdown(Node& n) { run(io, n.m->shutdown()); }
};

TEST_F(PeerLinkTest, FramesUpToTheCapCrossDirectlyIntoTheInboundQueue) {
  Node a(io, 1), b(io, 2);
  auto ab = route(a, 0, b, 1);
  install(a, ab);
  install(b, route(b, 1, a, 0));
  const size_t big = kMaxPeerMessageBytes - 4096;  // the encoded frame stays within 16 MiB
  send(a, ab, microbatch(1, 0, 1, 1, 10));
  send(a, ab, microbatch(1, 0, 1, 1, big));
  std::vector<Held> got;
  ASSERT_TRUE(drive(
      io,
      [&] {
        while (auto h = b.inbound_rx.try_recv()) got.push_back(std::move(*h));
        return got.size() == 2 && a.totals().peer_frames_sent == 2;
      },
      30000ms));
  size_t total = 0;
  for (auto& h : got) {
    ASSERT_TRUE(h.charge.has_value());  // charged to the budget
    total += std::get<protocol::msg::Microbatch>(h.msg).payload.ciphertext.size();
  }
  EXPECT_EQ(total, big + 10);
  auto ta = a.totals(), tb = b.totals();
  EXPECT_EQ(ta.peer_frames_sent, 2u);
  EXPECT_EQ(tb.peer_frames_received, 2u);
  EXPECT_EQ(ta.peer_direct_bytes_sent, ta.peer_bytes_sent);
  EXPECT_EQ(tb.peer_direct_bytes_received, tb.peer_bytes_received);
  EXPECT_EQ(ta.peer_relay_bytes_sent, 0u);
  EXPECT_EQ(ta.coordinator_fallback_frames, 0u);
  shutdown(a);
  shutdown(b);
}

TEST_F(PeerLinkTest, AnUnassignedPeerIsClosedAndTheFrameFallsBack) {
  Node a(io, 1), b(io, 2);
  auto ab = route(a, 0, b, 1);
  install(a, ab);  // b has no route naming a
  send(a, ab, microbatch(1, 0, 1, 1, 100));
  // Both attempts are refused before any stream could open: nothing is
  // acknowledged, so the frame goes to the coordinator.
  ASSERT_TRUE(drive(
      io, [&] { return a.coord_rx.queued() == 1; }, 10000ms));
  EXPECT_EQ(b.totals().invalid_inbound_frames, 2u);  // one per refused connection
  EXPECT_EQ(b.inbound_rx.queued(), 0u);
  auto ta = a.totals();
  EXPECT_EQ(ta.peer_frames_sent, 0u);
  EXPECT_EQ(ta.coordinator_fallback_frames, 1u);
  EXPECT_EQ(ta.peer_send_failures, 1u);
  EXPECT_GT(ta.coordinator_fallback_bytes, 0u);
  shutdown(a);
  shutdown(b);
}

TEST_F(PeerLinkTest, APeerProvingAnotherIdentityIsNeverSentTo) {
  Node a(io, 1), b(io, 2), c(io, 3);
  auto ab = route(a, 0, b, 1);
  ab.peer_key = c.key();  // the assignment names c's key at b's address
  install(a, ab);
  install(b, route(b, 1, a, 0));
  send(a, ab, microbatch(1, 0, 1, 1, 100));
  ASSERT_TRUE(drive(
      io, [&] { return a.coord_rx.queued() == 1; }, 20000ms));
  EXPECT_EQ(b.totals().peer_frames_received, 0u);
  EXPECT_EQ(a.totals().peer_frames_sent, 0u);
  shutdown(a);
  shutdown(b);
  shutdown(c);
}

TEST_F(PeerLinkTest, FramesTakeTheRelayWhenThePeerHasNoDirectAddress) {
  Node a(io, 1), b(io, 2);
  PeerRelayServerOptions opts;
  opts.bind_addr = "127.0.0.1:0";
  auto admit = std::make_shared<RelayAdmission>();
  std::vector<EndpointId> admitted{a.key(), b.key()};
  admit->set([&](const EndpointId& id) {
    return std::find(admitted.begin(), admitted.end(), id) != admitted.end();
  });
  auto relay = run(io, PeerRelayServer::start(io.get_executor(), opts, admit));
  ASSERT_TRUE(relay.has_value()) << relay.error();
  // b joins the relay from a coordinator-signed relay map.
  auto seed = crypto::random_bytes<32>();
  protocol::PeerRelayMap map;
  map.relays.push_back(
      {.relay_url = (*relay)->local_url(), .expires_at_ms = unix_now_ms() + 60000});
  crypto::sign_relay_map_with_seed(map, seed);
  AppliedRelays applied;
  ASSERT_TRUE(apply_peer_relay_map(*b.m->endpoint(), applied, crypto::ed25519_public(seed), map));
  ASSERT_TRUE(drive(io, [&] { return (*relay)->clients() == 1; }));
  auto ab = route(a, 0, b, 1);
  ab.direct_addrs.clear();
  ab.peer_relay_url = (*relay)->local_url();
  install(a, ab);
  install(b, route(b, 1, a, 0));
  send(a, ab, microbatch(1, 0, 1, 1, 3 << 20));
  ASSERT_TRUE(drive(
      io, [&] { return b.inbound_rx.queued() == 1 && a.totals().peer_frames_sent == 1; }, 20000ms));
  auto ta = a.totals(), tb = b.totals();
  EXPECT_EQ(ta.peer_relay_bytes_sent, ta.peer_bytes_sent);
  EXPECT_GT(ta.peer_relay_bytes_sent, 3u << 20);
  EXPECT_EQ(tb.peer_relay_bytes_received, tb.peer_bytes_received);
  EXPECT_EQ(ta.peer_direct_bytes_sent, 0u);
  shutdown(a);
  shutdown(b);
  relay->reset();
  drive(
      io, [] { return false; }, 50ms);
}

TEST_F(PeerLinkTest, ShutdownTwiceLogsTheMetricsOnce) {
  node::testing::LogCapture log;
  Node a(io, 1);
  shutdown(a);
  shutdown(a);
  EXPECT_TRUE(a.m->is_shut_down());
  EXPECT_EQ(log.count(spdlog::level::info, "peer link metrics"), 1u);
  EXPECT_TRUE(a.m->endpoint()->closed());
}

TEST_F(PeerLinkTest, TwoStartsHaveDifferentEndpointIds) {
  Node a(io, 1), b(io, 1);
  EXPECT_NE(a.key(), b.key());
  EXPECT_EQ(a.m->endpoint()->direct_addrs().size(), 1u);
  EXPECT_EQ(a.m->endpoint()->direct_addrs()[0].rfind("127.0.0.1:", 0), 0u);
  shutdown(a);
  shutdown(b);
}

TEST_F(PeerLinkTest, TheBoundAdvertVerifiesForTheNodeAndItsKey) {
  Node a(io, 1);
  auto kx = crypto::random_bytes<32>();
  auto bound = a.m->advert_bound_to(kx);
  ASSERT_TRUE(bound.iroh_endpoint && bound.iroh_endpoint->identity_binding);
  EXPECT_TRUE(crypto::verify_iroh_identity_binding(*bound.iroh_endpoint, a.id, kx));
  EXPECT_FALSE(crypto::verify_iroh_identity_binding(*bound.iroh_endpoint, node(9), kx));
  EXPECT_FALSE(a.m->advert().iroh_endpoint->identity_binding.has_value());
  shutdown(a);
}

TEST_F(PeerLinkTest, RelayMapsAreTrustedOnlyUnderThePinnedKey) {
  auto ep = QuicEndpoint::bind(io.get_executor(), {.bind = "127.0.0.1:0", .loopback_only = true});
  ASSERT_TRUE(ep.has_value());
  auto pinned = crypto::random_bytes<32>();
  auto other = crypto::random_bytes<32>();
  protocol::PeerRelayMap map;
  map.relays = {
      {.relay_url = "http://127.0.0.1:9", .priority = 1, .expires_at_ms = unix_now_ms() + 60000},
      {.relay_url = "http://127.0.0.1:10", .priority = 0, .expires_at_ms = unix_now_ms() + 60000}};
  auto signed_map = map;
  crypto::sign_relay_map_with_seed(signed_map, pinned);
  auto foreign = map;
  crypto::sign_relay_map_with_seed(foreign, other);
  const auto key = crypto::ed25519_public(pinned);
  AppliedRelays applied;
  auto& e = **ep;
  ASSERT_TRUE(apply_peer_relay_map(e, applied, key, signed_map));
  const std::vector<std::string> want{"http://127.0.0.1:10", "http://127.0.0.1:9"};
  EXPECT_EQ(e.relays(), want);
  EXPECT_EQ(applied.urls, want);
  ASSERT_TRUE(apply_peer_relay_map(e, applied, key, signed_map));  // idempotent
  EXPECT_EQ(e.relays(), want);
  for (const auto* bad : {&map, &foreign}) {
    auto r = apply_peer_relay_map(e, applied, key, *bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "peer relay map signature verification failed");
    EXPECT_EQ(e.relays(), want);  // nothing changed
  }
  // Without a pinned key no map is trusted, signed or not.
  EXPECT_FALSE(apply_peer_relay_map(e, applied, std::nullopt, map).has_value());
  EXPECT_FALSE(apply_peer_relay_map(e, applied, std::nullopt, foreign).has_value());
  // No map: every relay this task added goes.
  ASSERT_TRUE(apply_peer_relay_map(e, applied, key, std::nullopt));
  EXPECT_TRUE(e.relays().empty());
  run(io, e.close());
}

TEST_F(PeerLinkTest, TheRelayTaskCountsUpdatesAndFailures) {
  Node a(io, 1);
  protocol::PeerRelayMap unsigned_map;
  ASSERT_TRUE(a.shared().relay_map_tx.send(unsigned_map).has_value());
  ASSERT_TRUE(a.shared().relay_map_tx.send(std::nullopt).has_value());
  ASSERT_TRUE(drive(io, [&] {
    auto t = a.totals();
    return t.relay_map_failures == 1 && t.relay_map_updates == 1;
  }));
  shutdown(a);
}

TEST_F(PeerLinkTest, TheRelayAdmitsOnlyAdmittedEndpointsUpToItsCap) {
  auto bind = [&] {
    auto ep = QuicEndpoint::bind(io.get_executor(), {.bind = "127.0.0.1:0", .loopback_only = true});
    EXPECT_TRUE(ep.has_value());
    return *ep;
  };
  auto a = bind(), b = bind(), c = bind();
  PeerRelayServerOptions opts;
  opts.bind_addr = "127.0.0.1:0";
  opts.max_connections = 1;
  auto admit = std::make_shared<RelayAdmission>();
  admit->set([&](const EndpointId& id) { return id == a->id() || id == c->id(); });
  auto relay = run(io, PeerRelayServer::start(io.get_executor(), opts, admit));
  ASSERT_TRUE(relay.has_value());
  auto url = (*relay)->local_url();
  a->add_relay(url);
  ASSERT_TRUE(drive(io, [&] { return (*relay)->clients() == 1; }));
  b->add_relay(url);  // not admitted by the coordinator
  ASSERT_TRUE(drive(io, [&] { return (*relay)->refused() >= 1; }));
  c->add_relay(url);  // admitted, but the cap is reached
  ASSERT_TRUE(drive(io, [&] { return (*relay)->refused() >= 2; }));
  EXPECT_EQ((*relay)->clients(), 1u);
  run(io, a->close());
  run(io, b->close());
  run(io, c->close());
  relay->reset();
  drive(
      io, [] { return false; }, 50ms);
}

// A raw endpoint writing streams straight at a manager that has a route
// naming it.
struct RawPeer {
  std::shared_ptr<QuicEndpoint> ep;
  std::shared_ptr<QuicConn> conn;
};

TEST_F(PeerLinkTest, StreamsAreReadUpToTheCapAndBadFramesAreCounted) {
  node::testing::LogCapture log;
  Node b(io, 2);
  auto raw = QuicEndpoint::bind(io.get_executor(), {.bind = "127.0.0.1:0", .loopback_only = true});
  ASSERT_TRUE(raw.has_value());
  auto x = *raw;
  // b's route names x's key as the peer at stage 0.
  PeerRoute bx;
  bx.endpoint_label.assign(kPeerProtocol.begin(), kPeerProtocol.end());
  bx.job_id = job(1);
  bx.epoch = 1;
  bx.local_node = b.id;
  bx.peer_node = node(1);
  bx.peer_key = x->id();
  bx.send_tag = edge_tag(job(1), 1, b.id, node(1), 1, 0);
  bx.recv_tag = edge_tag(job(1), 1, node(1), b.id, 0, 1);
  bx.local_stage = 1;
  bx.peer_stage = 0;
  install(b, bx);
  // The mirrored route x would use to encode a frame for b.
  PeerRoute xb = bx;
  std::swap(xb.local_node, xb.peer_node);
  std::swap(xb.local_stage, xb.peer_stage);
  std::swap(xb.send_tag, xb.recv_tag);
  EndpointAddr to{.id = b.key(), .direct = b.m->endpoint()->direct_addrs()};
  auto conn = run(io, x->connect(to, std::string(kPeerProtocol)));
  ASSERT_TRUE(conn.has_value()) << conn.error();
  auto bytes = [](std::vector<uint8_t> v) {
    return std::make_shared<const std::vector<uint8_t>>(std::move(v));
  };
  // An empty stream and a stream of exactly 16 MiB of noise: undecodable,
  // counted, the connection stays.
  ASSERT_TRUE(run(io, (*conn)->send_uni(bytes({}))).has_value());
  ASSERT_TRUE(
      run(io, (*conn)->send_uni(bytes(std::vector<uint8_t>(kMaxPeerMessageBytes, 7)))).has_value());
  ASSERT_TRUE(drive(io, [&] { return b.totals().invalid_inbound_frames == 2; }));
  // A heartbeat is not a peer frame: counted and dropped, the connection stays.
  auto hb = encode_peer_frame(xb, node::testing::job_stop(1));
  ASSERT_TRUE(hb.has_value());
  ASSERT_TRUE(run(io, (*conn)->send_uni(bytes(*hb))).has_value());
  ASSERT_TRUE(drive(io, [&] { return b.totals().invalid_inbound_frames == 3; }));
  auto good = encode_peer_frame(xb, microbatch(1, 0, 1, 1, 64));
  ASSERT_TRUE(good.has_value());
  ASSERT_TRUE(run(io, (*conn)->send_uni(bytes(*good))).has_value());
  ASSERT_TRUE(drive(io, [&] { return b.inbound_rx.queued() == 1; }));
  EXPECT_EQ(log.count(spdlog::level::warn, "peer connection ended"), 0u);
  // One byte over the cap ends the connection's handling with an error.
  (void)run(io, (*conn)->send_uni(bytes(std::vector<uint8_t>(kMaxPeerMessageBytes + 1, 7))));
  ASSERT_TRUE(
      drive(io, [&] { return log.count(spdlog::level::warn, "peer connection ended") == 1; }));
  EXPECT_EQ(log.count(spdlog::level::warn, "reading the peer frame failed"), 1u);
  EXPECT_EQ(b.totals().invalid_inbound_frames, 3u);
  run(io, x->close());
  shutdown(b);
}

// Sets one variable for a scope.
struct ScopedEnv {
  std::string name;
  ScopedEnv(std::string n, const char* v) : name(std::move(n)) { setenv(name.c_str(), v, 1); }
  ~ScopedEnv() { unsetenv(name.c_str()); }
};

TEST_F(PeerLinkTest, BadRelaySettingsLeaveTheEndpointRunningWithOneWarning) {
  node::testing::LogCapture log;
  ScopedEnv bad(kRelayEnabledVar, "True");
  auto r =
      run(io, PeerLinkManager::start_inner_with_loopback(io.get_executor(), node(1), true, false));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(log.count(spdlog::level::warn, "embedded relay disabled"), 1u);
  EXPECT_EQ((*r)->relay(), nullptr);
  EXPECT_FALSE((*r)->advert().iroh_relay.has_value());
  run(io, (*r)->shutdown());
}

TEST_F(PeerLinkTest, TheEmbeddedRelayStartsFromTheEnvironmentAndIsAdvertised) {
  ScopedEnv bind(kRelayBindVar, "127.0.0.1:0");
  auto r =
      run(io, PeerLinkManager::start_inner_with_loopback(io.get_executor(), node(1), true, false));
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_NE((*r)->relay(), nullptr);
  ASSERT_TRUE((*r)->advert().iroh_relay.has_value());
  EXPECT_EQ((*r)->advert().iroh_relay->relay_url, "http://" + (*r)->relay()->bound_addr());
  // Loopback-only starts no relay whatever the environment says.
  auto lo =
      run(io, PeerLinkManager::start_inner_with_loopback(io.get_executor(), node(2), true, true));
  ASSERT_TRUE(lo.has_value());
  EXPECT_EQ((*lo)->relay(), nullptr);
  run(io, (*r)->shutdown());
  run(io, (*lo)->shutdown());
}

TEST_F(PeerLinkTest, ABadRelayMapSignerFailsTheStart) {
  ScopedEnv bad(kRelayMapSignerVar, "abcd");
  auto r =
      run(io, PeerLinkManager::start_inner_with_loopback(io.get_executor(), node(1), true, true));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "QUORVANE_PEER_RELAY_MAP_SIGNER_HEX must decode to exactly 32 bytes");
}

TEST_F(PeerLinkTest, DroppingWithoutShutdownLogsAndClosesInTheBackground) {
  node::testing::LogCapture log;
  std::shared_ptr<QuicEndpoint> ep;
  {
    Node a(io, 1);
    ep = a.m->endpoint();
  }
  EXPECT_EQ(log.count(spdlog::level::info, "peer link metrics"), 1u);
  ASSERT_TRUE(drive(io, [&] { return ep->closed(); }));
}

TEST(PeerLinkThreads, FramesCrossWhenTheRuntimeHasManyThreads) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  auto start = [&](uint8_t b) {
    auto r =
        asio::co_spawn(
            io, PeerLinkManager::start_inner_with_loopback(io.get_executor(), node(b), true, true),
            asio::use_future)
            .get();
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  };
  auto a = start(1), b = start(2);
  auto budget = InboundBudget::create(InboundLimits::coordinator_link());
  auto [in_tx, in_rx] = make_chan<Held>();
  {
    std::lock_guard g(b->handle().shared->inbound_mu);
    b->handle().shared->inbound = InboundInject(InjectTx(in_tx, budget));
  }
  auto route_of = [](PeerLinkManager& self, const protocol::NodeId& self_id, uint32_t s,
                     PeerLinkManager& peer, const protocol::NodeId& peer_id, uint32_t p) {
    PeerRoute r;
    r.endpoint_label.assign(kPeerProtocol.begin(), kPeerProtocol.end());
    r.direct_addrs = peer.endpoint()->direct_addrs();
    r.job_id = job(1);
    r.epoch = 1;
    r.local_node = self_id;
    r.peer_node = peer_id;
    r.peer_key = peer.endpoint()->id();
    r.send_tag = edge_tag(job(1), 1, self_id, peer_id, s, p);
    r.recv_tag = edge_tag(job(1), 1, peer_id, self_id, p, s);
    r.local_stage = s;
    r.peer_stage = p;
    (void)self;
    return r;
  };
  auto ab = route_of(*a, node(1), 0, *b, node(2), 1);
  auto ba = route_of(*b, node(2), 1, *a, node(1), 0);
  install_assignment_routes(a->handle().shared->routes, *a->handle().shared->metrics, job(1), 1,
                            RouteMap{{1, ab}});
  install_assignment_routes(b->handle().shared->routes, *b->handle().shared->metrics, job(1), 1,
                            RouteMap{{0, ba}});
  auto [coord_tx, coord_rx] = make_chan<protocol::TrainMsg>();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(
        a->handle()
            .shared->peer_tx.send(PeerOutbound{microbatch(1, 0, 1, 1, 200000), ab, coord_tx})
            .has_value());
  }
  auto end = std::chrono::steady_clock::now() + 20s;
  while (in_rx.queued() < 20 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(in_rx.queued(), 20u);
  EXPECT_EQ(coord_rx.queued(), 0u);
  asio::co_spawn(io, a->shutdown(), asio::use_future).get();
  asio::co_spawn(io, b->shutdown(), asio::use_future).get();
  guard.reset();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace quorvane::node::peer

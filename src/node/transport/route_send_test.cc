#include "node/transport/route_send.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "node/transport/coordinator_script.h"
#include "node/transport/direct_serving.h"
#include "node/transport/test_support.h"
#include "node/transport/transport.h"

namespace quorvane::node {
namespace {

using namespace testing;
namespace asio = boost::asio;

PeerRoute route_to(uint32_t local, uint32_t peer, uint64_t epoch, uint8_t peer_node = 2) {
  PeerRoute r;
  r.job_id = job(1);
  r.epoch = epoch;
  r.local_node = node(1);
  r.peer_node = node(peer_node);
  r.peer_key.fill(peer_node);
  r.local_stage = local;
  r.peer_stage = peer;
  r.direct_addrs = {"10.0.0.2:7000"};
  return r;
}

protocol::TrainMsg assign(uint64_t epoch) {
  protocol::MeshAssign a;
  a.job_id = job(1);
  a.epoch = epoch;
  return msg::MeshAssign{a};
}

// A node whose transport runs against a scripted coordinator, with peer
// links whose send loop is a recorder: each assignment installs a route
// from stage 0 to stage 1.
struct RoutingTest : ::testing::Test {
  asio::io_context ioc;
  ScriptedCoordinator coord{ioc};
  std::unique_ptr<Transport> t;
  std::optional<PeerLinkHandle> handle;
  std::optional<Receiver<PeerOutbound>> peer_rx;
  std::optional<Receiver<std::optional<protocol::PeerRelayMap>>> relay_rx;

  void SetUp() override {
    t = coord.connect();
    ASSERT_TRUE(t);
    auto [h, prx, rrx] = PeerLinkHandle::create(node(1));
    h.shared->routes_of = [](const protocol::MeshAssign& a) {
      return RouteMap{{1, route_to(0, 1, a.epoch)}};
    };
    handle = h;
    peer_rx.emplace(std::move(prx));
    relay_rx.emplace(std::move(rrx));
    t->set_peer_links(h);
    coord.send(assign(1));
    auto got = take();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->tag(), "mesh_assign");
  }
  std::optional<protocol::TrainMsg> take() {
    std::optional<std::optional<protocol::TrainMsg>> out;
    asio::co_spawn(
        ioc, [&]() -> asio::awaitable<void> { out = co_await t->recv(); }, asio::detached);
    drive(ioc, [&] { return out.has_value(); });
    return out ? std::move(*out) : std::nullopt;
  }
  // What reached the coordinator once `n` frames have arrived.
  std::vector<std::string_view> at_coordinator(size_t n) {
    drive(ioc, [&] { return coord.received.size() >= n; });
    settle(ioc);
    std::vector<std::string_view> out;
    for (const auto& m : coord.received) out.push_back(m.tag());
    return out;
  }
  PeerLinkTotals totals() { return handle->snapshot_metrics().totals; }
};

TEST_F(RoutingTest, AnAssignmentInstallsItsRoutesAndPassesItsRelayMap) {
  EXPECT_EQ(relay_rx->queued(), 1u);
  std::lock_guard g(handle->shared->routes.mu);
  const auto& active = handle->shared->routes.set.active_slot;
  ASSERT_TRUE(active.holds(job(1)));
  EXPECT_EQ(active.current_routes.at(1).epoch, 1u);
}

TEST_F(RoutingTest, ExactRouteGoesToThePeerOtherwiseTheCoordinatorRelays) {
  ASSERT_TRUE(t->send(microbatch(1, 0, 1, 1)).has_value());  // exact
  ASSERT_TRUE(t->send(microbatch(1, 0, 1, 2)).has_value());  // route of another epoch
  ASSERT_TRUE(t->send(microbatch(1, 0, 5, 1)).has_value());  // no route at all
  ASSERT_TRUE(t->send(job_stop()).has_value());              // a coordinator frame

  ASSERT_EQ(peer_rx->queued(), 1u);
  auto out = peer_rx->try_recv();
  EXPECT_EQ(out->route.peer_stage, 1u);
  EXPECT_EQ(std::get<msg::Microbatch>(out->frame).payload.epoch, 1u);
  EXPECT_FALSE(out->coordinator.closed());

  EXPECT_EQ(at_coordinator(3),
            (std::vector<std::string_view>{"microbatch", "microbatch", "job_stop"}));
  const auto snap = handle->snapshot_metrics();
  EXPECT_EQ(snap.totals.coordinator_fallback_frames, 2u);
  EXPECT_EQ(snap.totals.coordinator_fallback_bytes,
            *microbatch(1, 0, 1, 2).encoded_len() + *microbatch(1, 0, 5, 1).encoded_len());
  EXPECT_EQ(snap.totals.peer_send_failures, 0u);
  // Only the relayed frame whose stage had a (loose) route counts on an edge.
  ASSERT_EQ(snap.edges.size(), 1u);
  EXPECT_EQ(snap.edges[0].values.coordinator_fallback_frames, 1u);
}

TEST_F(RoutingTest, FirstTokenOfARequestReportsItsRouteOnce) {
  ASSERT_TRUE(t->send(infer_token(7, 0, 1)).has_value());
  ASSERT_TRUE(t->send(infer_token(7, 0, 1)).has_value());
  ASSERT_TRUE(t->send(infer_token(8, 0, 1)).has_value());
  EXPECT_EQ(peer_rx->queued(), 3u);
  ASSERT_EQ(at_coordinator(2),
            (std::vector<std::string_view>{"peer_route_report", "peer_route_report"}));
  const auto& r = std::get<msg::PeerRouteReport>(coord.received[0]).payload;
  EXPECT_EQ(r.request_id, request(7));
  EXPECT_EQ(r.dst_stage, 1u);
  EXPECT_EQ(r.frame_kind, protocol::PeerRouteFrameKind::kInferToken);
  EXPECT_EQ(r.route_mode, protocol::PeerRouteMode::kQuicDirect);
}

TEST_F(RoutingTest, AMalformedBatchIsACoordinatorFrameAndNotAFallback) {
  protocol::InferTokenBatch b;
  b.job_id = job(1);
  b.epoch = 1;
  b.dst_stage = 1;
  b.request_ids = {request(1), request(2)};
  b.positions = {0, 0};
  b.eos = {false};
  ASSERT_TRUE(t->send(msg::InferTokenBatch{b}).has_value());
  EXPECT_EQ(at_coordinator(1), (std::vector<std::string_view>{"infer_token_batch"}));
  EXPECT_EQ(totals().coordinator_fallback_frames, 0u);
  EXPECT_EQ(peer_rx->queued(), 0u);
}

TEST_F(RoutingTest, AClosedPeerQueueFallsBackAndCountsASendFailure) {
  peer_rx.reset();
  ASSERT_TRUE(t->send(microbatch(1, 0, 1, 1)).has_value());
  EXPECT_EQ(at_coordinator(1), (std::vector<std::string_view>{"microbatch"}));
  const auto snap = handle->snapshot_metrics();
  EXPECT_EQ(snap.totals.peer_send_failures, 1u);
  EXPECT_EQ(snap.totals.coordinator_fallback_frames, 1u);
  ASSERT_EQ(snap.edges.size(), 1u);
  EXPECT_EQ(snap.edges[0].values.peer_send_failures, 1u);
}

TEST_F(RoutingTest, RepliesOfDirectRequestsGoToTheirClient) {
  auto direct = t->direct_serving_handle(job(1));
  auto [reply_tx, reply_rx] = make_chan<protocol::TrainMsg>();
  protocol::InferRequest req;
  req.request_id = request(3);
  ASSERT_TRUE(direct.inject_request(req, reply_tx).has_value());
  auto injected = take();
  ASSERT_TRUE(injected);
  EXPECT_EQ(std::get<msg::InferRequest>(*injected).payload.job_id, job(1));

  ASSERT_TRUE(t->send(infer_result(3)).has_value());
  ASSERT_TRUE(t->send(infer_result(4)).has_value());  // not a direct request
  EXPECT_EQ(reply_rx.queued(), 1u);
  EXPECT_EQ(at_coordinator(1), (std::vector<std::string_view>{"infer_result"}));

  // The client went away: its reply is dropped, its route removed, the send
  // still succeeds.
  reply_rx.close();
  ASSERT_TRUE(t->send(infer_result(3)).has_value());
  EXPECT_EQ(direct.in_flight(reply_tx), 0u);
}

TEST(RouteSend, WithoutPeerLinksEverythingGoesToTheCoordinatorUncounted) {
  auto [tx, rx] = make_chan<protocol::TrainMsg>();
  DirectRoutes direct;
  ASSERT_TRUE(route_send(tx, direct, std::nullopt, microbatch()).has_value());
  ASSERT_TRUE(route_send(tx, direct, std::nullopt, infer_token()).has_value());
  EXPECT_EQ(rx.queued(), 2u);
  rx.close();
  auto r = route_send(tx, direct, std::nullopt, job_stop());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "coordinator transport disconnected");
}

TEST(RouteSend, PrimitiveRepliesOverTheCapBecomeErrorReplies) {
  protocol::PrimitiveReply reply;
  reply.call_id = 9;
  reply.result = protocol::ResultWeights{};
  TrainMsg probe = msg::PrimitiveResult{reply};
  const size_t base = *probe.encoded_len();
  auto sized = [&](size_t total) {
    protocol::PrimitiveReply r = reply;
    std::get<protocol::ResultWeights>(r.result).uri.assign(total - base, 'u');
    return TrainMsg(msg::PrimitiveResult{r});
  };
  TrainMsg at_cap = sized(kPrimitiveReplyCap);
  EXPECT_EQ(refuse_oversized_result(at_cap), at_cap);

  TrainMsg over = refuse_oversized_result(sized(kPrimitiveReplyCap + 1));
  const auto& out = std::get<msg::PrimitiveResult>(over).payload;
  EXPECT_EQ(out.call_id, 9u);
  EXPECT_EQ(std::get<protocol::ResultError>(out.result).message,
            "the call ran, but its reply was not sent: its reply is a 16777209-byte frame, over "
            "the 16777208-byte cap on a reply (#2523).");

  protocol::PrimitiveReply sample = reply;
  sample.result = protocol::ResultSample{};
  std::get<protocol::ResultSample>(sample.result).sealed.ciphertext.assign(16u << 20, 0);
  TrainMsg s = refuse_oversized_result(msg::PrimitiveResult{sample});
  const auto& text =
      std::get<protocol::ResultError>(std::get<msg::PrimitiveResult>(s).payload.result).message;
  EXPECT_TRUE(text.starts_with("sample refused: its reply is a ")) << text;
  EXPECT_TRUE(text.ends_with("(#2523). Ask for fewer samples or tokens.")) << text;
}

TEST(HopDelay, ParsesDigitsWithAnOptionalPlus) {
  EXPECT_EQ(parse_hop_delay(" +250 "), std::chrono::milliseconds(250));
  EXPECT_EQ(parse_hop_delay("12"), std::chrono::milliseconds(12));
  for (std::string_view bad : {"0", "abc", "-5", "", "  ", "99999999999999999999999"}) {
    EXPECT_EQ(parse_hop_delay(bad), std::nullopt) << bad;
  }
}

TEST(DelayedHop, TheFrameIsRoutedAfterTheDelayAndAFailedSendIsLoggedNotRetried) {
  LogCapture logs;
  asio::io_context ioc;
  auto [tx, rx] = make_chan<protocol::TrainMsg>();
  OutboundTransport out{tx, std::make_shared<DirectRoutes>(), std::nullopt};
  const auto start = std::chrono::steady_clock::now();
  start_delayed_hop(ioc.get_executor(), out, microbatch(), 40ms);
  settle(ioc);
  EXPECT_FALSE(rx.try_recv().has_value());
  std::optional<protocol::TrainMsg> got;
  ASSERT_TRUE(drive(ioc, [&] {
    if (!got) got = rx.try_recv();
    return got.has_value();
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  EXPECT_EQ(got->tag(), "microbatch");

  // The receiving side is gone when the delay ends: dropped with a debug line.
  protocol::TensorEnvelope e;
  start_delayed_hop(ioc.get_executor(), out, msg::Gradient{e}, 1ms);
  rx = Receiver<protocol::TrainMsg>();
  ASSERT_TRUE(drive(ioc, [&] {
    return logs.count(spdlog::level::debug,
                      "QUORVANE_TEST_HOP_DELAY_MS: dropped delayed cross-stage frame "
                      "frame=gradient") == 1;
  }));
}

}  // namespace
}  // namespace quorvane::node

#include "node/transport/peer_frame.h"

#include <gtest/gtest.h>

#include "node/transport/test_support.h"

namespace quorvane::node {
namespace {

using namespace testing;

protocol::PeerRef ref(uint8_t n, size_t key_len = 32) {
  protocol::PeerRef p;
  p.node_id = node(n);
  protocol::RelayModeIroh iroh;
  iroh.endpoint_id.assign(key_len, n);
  iroh.direct_addrs = {"10.0.0." + std::to_string(n) + ":7000"};
  p.relay = iroh;
  return p;
}

protocol::MeshAssign assignment(uint32_t stage, uint64_t epoch = 1) {
  protocol::MeshAssign a;
  a.job_id = job(1);
  a.epoch = epoch;
  a.stage.stage_index = stage;
  return a;
}

std::array<uint8_t, 32> key_of(uint8_t n) {
  std::array<uint8_t, 32> k;
  k.fill(n);
  return k;
}

// Node A (1) holds stage 0, node B (2) holds stage 1.
struct PeerFrames : ::testing::Test {
  PeerRoute a_to_b = *route_from_peer(node(1), assignment(0), 1, ref(2));
  SharedRoutes b_routes;
  PeerLinkMetrics metrics{std::make_shared<ManualClock>()};

  void SetUp() override {
    auto b_to_a = route_from_peer(node(2), assignment(1), 0, ref(1));
    ASSERT_TRUE(b_to_a);
    install_assignment_routes(b_routes, metrics, job(1), 1, RouteMap{{0, *b_to_a}});
  }
  std::expected<std::pair<protocol::TrainMsg, PeerRoute>, std::string> deliver(
      const PeerRoute& route, const protocol::TrainMsg& m, uint8_t from = 1) {
    auto bytes = encode_peer_frame(route, m);
    EXPECT_TRUE(bytes.has_value());
    auto frame = decode_peer_frame(*bytes);
    EXPECT_TRUE(frame.has_value());
    return validate_peer_wire_frame(key_of(from), b_routes, std::move(*frame));
  }
};

TEST_F(PeerFrames, AFrameFromTheAssignedPeerIsAcceptedWithItsRoute) {
  auto bytes = encode_peer_frame(a_to_b, microbatch(1, 0, 1, 1));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), kPeerHeaderBytes + *microbatch(1, 0, 1, 1).encoded_len());
  auto ok = deliver(a_to_b, microbatch(1, 0, 1, 1));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->second.peer_node, node(1));
  EXPECT_TRUE(peer_is_allowed(b_routes, key_of(1)));
  EXPECT_FALSE(peer_is_allowed(b_routes, key_of(3)));
}

TEST_F(PeerFrames, EachDirectionHasItsOwnTagAndKey) {
  PeerRoute wrong_tag = a_to_b;
  wrong_tag.send_tag = a_to_b.recv_tag;
  EXPECT_EQ(deliver(wrong_tag, microbatch(1, 0, 1, 1)).error(),
            "QUIC peer frame failed assignment validation");
  EXPECT_FALSE(deliver(a_to_b, microbatch(1, 0, 1, 1), 3).has_value());
}

TEST_F(PeerFrames, RefusalsNameTheirReason) {
  EXPECT_EQ(deliver(a_to_b, infer_result(1)).error(), "non-peer train message");
  EXPECT_EQ(deliver(a_to_b, microbatch(1, 3, 1, 1)).error(), "no active route for peer stage 3");
  EXPECT_EQ(deliver(a_to_b, microbatch(1, 0, 1, 2)).error(),
            "QUIC peer frame failed assignment validation");
}

TEST_F(PeerFrames, AnOlderEpochIsAcceptedWhileItsRouteIsCarried) {
  auto b_to_a5 = route_from_peer(node(2), assignment(1, 5), 0, ref(1));
  install_assignment_routes(b_routes, metrics, job(1), 5, RouteMap{{0, *b_to_a5}});
  EXPECT_TRUE(deliver(a_to_b, microbatch(1, 0, 1, 1)).has_value());
  prune_acknowledged_routes(b_routes, metrics, job(1), 5);
  EXPECT_FALSE(deliver(a_to_b, microbatch(1, 0, 1, 1)).has_value());
}

TEST_F(PeerFrames, FramesAreCappedAtSixteenMebibytesHeaderIncluded) {
  const size_t base = kPeerHeaderBytes + *microbatch(1, 0, 1, 1, 0).encoded_len();
  auto exact = encode_peer_frame(a_to_b, microbatch(1, 0, 1, 1, (16u << 20) - base));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), 16u << 20);
  auto over = encode_peer_frame(a_to_b, microbatch(1, 0, 1, 1, (16u << 20) - base + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "peer frame exceeds MAX_MESSAGE_BYTES (16777216)");
}

TEST(RouteFromPeer, AnEndpointKeyOfAnotherLengthGivesNoRoute) {
  EXPECT_FALSE(route_from_peer(node(1), assignment(0), 1, ref(2, 33)).has_value());
  EXPECT_FALSE(route_from_peer(node(1), assignment(0), 1, std::nullopt).has_value());
}

}  // namespace
}  // namespace quorvane::node

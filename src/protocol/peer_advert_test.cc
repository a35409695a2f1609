#include "protocol/peer_advert.h"

#include <gtest/gtest.h>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

std::vector<uint8_t> b(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

IrohEndpointAdvert endpoint() {
  IrohEndpointAdvert a;
  a.endpoint_id = std::vector<uint8_t>(32, 7);
  a.alpn = std::string(kPeerAlpn);
  return a;
}

IrohRelayCapability capability() {
  IrohRelayCapability c;
  c.enabled = true;
  c.version = "1.0";
  return c;
}

TEST(PeerAdvert, BinaryShapes) {
  EXPECT_EQ(*wire::encode(PeerTransportAdvert{}), b({0, 0}));
  EXPECT_EQ(*wire::encode(std::optional<PeerTransportAdvert>{}), b({0}));
  EXPECT_EQ(wire::encoded_len(std::optional<PeerTransportAdvert>{PeerTransportAdvert{}}), 3u);
  EXPECT_EQ(*wire::encode(RelayMode{RelayModeCoordinator{}}), b({0}));
  const auto iroh = *wire::encode(RelayMode::iroh_from(endpoint()));
  EXPECT_EQ(iroh[0], 2);
  EXPECT_EQ(*wire::encode(RelayMode{RelayModeDirect{"10.0.0.1:7000"}}),
            (b({1, 13, 0, 0, 0, '1', '0', '.', '0', '.', '0', '.', '1', ':', '7', '0', '0', '0'})));

  // Capability: enabled byte 2 is refused.
  auto cap = *wire::encode(capability());
  EXPECT_EQ(cap[0], 1);
  cap[0] = 2;
  auto r = wire::decode<IrohRelayCapability>(cap);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid bool representation: 2");

  auto mode = wire::decode<RelayMode>(b({3}));
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().message(), "Unexpected variant tag: 3");
}

TEST(PeerAdvert, BinaryRoundTripsEveryField) {
  PeerTransportAdvert a;
  a.iroh_endpoint = endpoint();
  a.iroh_endpoint->home_relay_url = "https://relay.example";
  a.iroh_endpoint->direct_addrs = {"1.2.3.4:5", "[::1]:6"};
  a.iroh_endpoint->identity_binding = IrohIdentityBinding{
      std::string(kIrohBindingScheme), std::vector<uint8_t>(32, 7), std::vector<uint8_t>(64, 9)};
  a.iroh_relay = capability();
  a.iroh_relay->relay_url = "https://me.example";
  a.iroh_relay->public_addrs = {"5.6.7.8:3478"};
  a.iroh_relay->region = "eu";
  a.iroh_relay->max_relay_connections = 100;
  a.iroh_relay->max_relay_mbps = 250;
  a.iroh_relay->proof = RelayReachabilityProof{"s", {1, 2}, {3}};
  const auto bytes = *wire::encode(a);
  EXPECT_EQ(wire::encoded_len(a), bytes.size());
  EXPECT_EQ(*wire::decode<PeerTransportAdvert>(bytes), a);
  EXPECT_EQ(*wire::from_json<PeerTransportAdvert>(wire::to_json(a)), a);
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(wire::decode<PeerTransportAdvert>(std::span(bytes).first(cut))) << cut;
  }
  const RelayMode m = RelayMode::iroh_from(*a.iroh_endpoint);
  EXPECT_EQ(*wire::decode<RelayMode>(*wire::encode(m)), m);
}

TEST(PeerAdvert, JsonKeysLeftOutAndRequired) {
  PeerTransportAdvert a;
  EXPECT_EQ(wire::to_json(a), "{}");
  a.iroh_endpoint = endpoint();
  a.iroh_endpoint->endpoint_id = {1, 2};
  EXPECT_EQ(wire::to_json(a),
            R"({"iroh_endpoint":{"endpoint_id":[1,2],"alpn":"quorvane-peer/1"}})");
  IrohRelayCapability c = capability();
  EXPECT_EQ(wire::to_json(c), R"({"enabled":true,"version":"1.0"})");

  struct Row {
    const char* json;
    const char* error;  // nullptr: accepted; "": refused with any text
  };
  const Row rows[] = {
      {R"({"alpn":"quorvane-peer/1"})", "missing field `endpoint_id`"},
      {R"({"endpoint_id":[1]})", "missing field `alpn`"},
      {R"({"endpoint_id":[1],"alpn":"a","alpn":"b"})", "duplicate field `alpn`"},
      {R"({"endpoint_id":[1,256],"alpn":"a"})", ""},  // any refusal
      {R"({"endpoint_id":[1],"alpn":"a","extra":{"x":[1,2]}})", nullptr},
      {R"({"endpoint_id":"abc","alpn":"a"})", nullptr},
      {R"({"endpoint_id":[1],"alpn":"a","identity_binding":{"scheme":"s","public_key":[]}})",
       "missing field `signature`"},
  };
  for (const auto& row : rows) {
    auto r = wire::from_json<IrohEndpointAdvert>(row.json);
    if (row.error == nullptr) {
      EXPECT_TRUE(r) << row.json << ": " << r.error().message();
      if (r) {
        EXPECT_TRUE(r->direct_addrs.empty());
      }
    } else {
      ASSERT_FALSE(r) << row.json;
      if (*row.error != '\0') {
        EXPECT_EQ(r.error().text, row.error) << row.json;
      }
    }
  }
  auto from_string = wire::from_json<IrohEndpointAdvert>(R"({"endpoint_id":"abc","alpn":"a"})");
  EXPECT_EQ(from_string->endpoint_id, b({'a', 'b', 'c'}));
  EXPECT_FALSE(wire::from_json<IrohRelayCapability>(R"({"enabled":true})"));
  EXPECT_FALSE(wire::from_json<IrohRelayCapability>(R"({"version":"1"})"));
}

TEST(PeerAdvert, DebugHidesSignatures) {
  IrohEndpointAdvert a = endpoint();
  a.identity_binding = IrohIdentityBinding{"s", {1}, std::vector<uint8_t>(64, 0xab)};
  const std::string d = wire::debug(a);
  EXPECT_NE(d.find("<64 bytes>"), std::string::npos) << d;
  EXPECT_EQ(d.find("171"), std::string::npos) << d;
  EXPECT_EQ(wire::debug(RelayMode{RelayModeDirect{"h:1"}}), R"(Direct { addr: "h:1" })");
  EXPECT_EQ(wire::debug(RelayMode{RelayModeCoordinator{}}), "Coordinator");
}

}  // namespace
}  // namespace quorvane::protocol

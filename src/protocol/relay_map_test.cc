#include "protocol/relay_map.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

TEST(RelayMap, EntryEncodingSizes) {
  RelayEntry e{"https://r", std::nullopt, std::nullopt, 1, 2};
  // 4 + u + 1 + 1 + 2 + 8
  EXPECT_EQ(wire::encode(e)->size(), 4u + 9 + 1 + 1 + 2 + 8);
  const auto absent = *wire::encode(e);
  EXPECT_EQ(absent[13], 0);  // relay_node_id absent: one byte 00
  e.relay_node_id = NodeId::from_bytes({9});
  e.region = "eu";
  const auto present = *wire::encode(e);
  EXPECT_EQ(present.size(), 4u + 9 + 17 + 1 + 4 + 2 + 2 + 8);
  EXPECT_EQ(present[13], 1);
  EXPECT_EQ(present[14], 9);
  EXPECT_EQ(*wire::decode<RelayEntry>(present), e);
}

TEST(RelayMap, RoundTripAndRefusals) {
  PeerRelayMap m;
  m.epoch = 0x0102;
  m.relays = {{"https://a", NodeId::from_bytes({1}), "us", 0, 100}, {"https://b", {}, {}, 5, 200}};
  m.signer_public_key.assign(32, 3);
  m.signature.assign(64, 4);
  const auto bytes = *wire::encode(m);
  EXPECT_EQ(*wire::decode<PeerRelayMap>(bytes), m);
  EXPECT_EQ(wire::encoded_len(std::optional<PeerRelayMap>(m)), bytes.size() + 1);
  EXPECT_EQ(*wire::encode(std::optional<PeerRelayMap>{}), (std::vector<uint8_t>{0}));
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(wire::decode<PeerRelayMap>(std::span(bytes).first(cut))) << cut;
  }
  auto bad_option = bytes;
  bad_option[8 + 4 + 4 + 9] = 2;  // first entry's relay_node_id marker
  auto r = wire::decode<PeerRelayMap>(bad_option);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid Option representation: 2. The first byte must be 0 or 1");
  auto bad_utf8 = bytes;
  bad_utf8[8 + 4 + 4] = 0xff;  // first byte of the first URL
  EXPECT_FALSE(wire::decode<PeerRelayMap>(bad_utf8));
  const std::string d = wire::debug(m);
  EXPECT_NE(d.find("<64 bytes>"), std::string::npos) << d;
  EXPECT_NE(d.find("expires_at_ms"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::protocol

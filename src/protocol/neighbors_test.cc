#include "protocol/neighbors.h"

#include <gtest/gtest.h>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

NodeId id(uint8_t first, uint8_t last = 0) {
  std::array<uint8_t, 16> b{};
  b[0] = first;
  b[15] = last;
  return NodeId::from_bytes(b);
}

PeerRef peer(const NodeId& n, uint8_t key = 0) {
  PeerRef p;
  p.node_id = n;
  p.x25519_pubkey.fill(key);
  return p;
}

TEST(Neighbors, PeerIdsAreDistinctAndOrderedByBytes) {
  Neighbors n;
  n.prev_stage = {peer(id(9)), peer(id(1, 0xff))};
  n.replica_peers = {ReplicaPeer{2, peer(id(9))}};
  n.expert_peers = {peer(id(1, 0x01))};
  n.infer_token_peers = {peer(id(0x80))};
  const std::set<NodeId> ids = n.peer_ids();
  const std::vector<NodeId> got(ids.begin(), ids.end());
  // Byte 0 is the most significant; 0x80 sorts after small values.
  EXPECT_EQ(got, (std::vector<NodeId>{id(1, 0x01), id(1, 0xff), id(9), id(0x80)}));
  EXPECT_TRUE(Neighbors{}.peer_ids().empty());
}

TEST(Neighbors, DepartureRefreshTable) {
  const NodeId a = id(1), b = id(2), c = id(3), d = id(4);
  auto in_prev = [](std::vector<NodeId> ids, uint8_t key = 0) {
    Neighbors n;
    for (const NodeId& x : ids) n.prev_stage.push_back(peer(x, key));
    return n;
  };
  Neighbors moved;  // {a, c}, with c moved to the replica list
  moved.prev_stage = {peer(a)};
  moved.replica_peers = {ReplicaPeer{5, peer(c)}};
  Neighbors rekeyed = in_prev({a, c});
  rekeyed.prev_stage[1].relay = RelayModeDirect{"10.0.0.1:9"};
  struct Row {
    const char* what;
    Neighbors fresh;
    Neighbors current;
    bool want;
  } rows[] = {
      {"b left", in_prev({a, c}), in_prev({a, b, c}), true},
      {"b left, d joined", in_prev({a, c, d}), in_prev({a, b, c}), false},
      {"same ids, new key for b", in_prev({a, b, c}, 7), in_prev({a, b, c}), false},
      {"all left", Neighbors{}, in_prev({a}), true},
      {"both empty", Neighbors{}, Neighbors{}, false},
      {"moved between lists and left", moved, in_prev({a, b, c}), true},
      {"relay mode changed and b left", rekeyed, in_prev({a, b, c}), true},
      {"grew", in_prev({a, b, c}), in_prev({a, c}), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.fresh.is_departure_refresh_of(row.current), row.want) << row.what;
  }
}

TEST(Neighbors, BinaryLayout) {
  EXPECT_EQ(*wire::encode(Neighbors{}), std::vector<uint8_t>(20, 0));

  const PeerRef p = peer(id(0xaa, 0xbb), 0x11);
  const auto peer_bytes = *wire::encode(p);
  ASSERT_EQ(peer_bytes.size(), 16u + 32u + 1u);  // coordinator relay: tag 0
  EXPECT_EQ(peer_bytes[0], 0xaa);
  EXPECT_EQ(peer_bytes[15], 0xbb);
  EXPECT_EQ(peer_bytes[16], 0x11);
  EXPECT_EQ(peer_bytes[48], 0);

  const auto replica = *wire::encode(ReplicaPeer{3, p});
  ASSERT_EQ(replica.size(), 4u + peer_bytes.size());
  EXPECT_EQ(std::vector<uint8_t>(replica.begin(), replica.begin() + 4),
            (std::vector<uint8_t>{3, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(replica.begin() + 4, replica.end()), peer_bytes);

  Neighbors n;
  n.next_stage = {p, peer(id(1))};
  n.replica_peers = {ReplicaPeer{1, p}};
  n.expert_peers = {p};
  n.expert_peers[0].relay = RelayModeDirect{"h:1"};
  const auto bytes = *wire::encode(n);
  EXPECT_EQ(bytes.size(), wire::encoded_len(n));
  EXPECT_EQ(*wire::decode<Neighbors>(bytes), n);

  // A relay tag above 2 and a bad option byte are refused.
  auto bad = peer_bytes;
  bad[48] = 3;
  EXPECT_EQ(wire::decode<PeerRef>(bad).error().message(), "Unexpected variant tag: 3");
  std::vector<uint8_t> opt(peer_bytes.size() + 1, 2);
  std::copy(peer_bytes.begin(), peer_bytes.end(), opt.begin() + 1);
  EXPECT_EQ(wire::decode<std::optional<PeerRef>>(opt).error().message(),
            "Invalid Option representation: 2. The first byte must be 0 or 1");
  for (size_t k = 0; k < bytes.size(); ++k) {
    EXPECT_FALSE(wire::decode<Neighbors>(std::span(bytes.data(), k))) << k;
  }
}

TEST(Neighbors, DebugPrintsKeysAsNumbers) {
  const std::string d = wire::debug(peer(id(1), 7));
  EXPECT_TRUE(d.starts_with("PeerRef { node_id: ")) << d;
  EXPECT_NE(d.find("x25519_pubkey: [7, 7, 7"), std::string::npos) << d;
  EXPECT_NE(d.find("relay: Coordinator"), std::string::npos) << d;
}

}  // namespace
}  // namespace quorvane::protocol

// The peers a node exchanges tensors with in its job, each named by a
// `PeerRef` (node id, X25519 key-exchange key, how it is reached), and the
// rule by which a running stage recognises a neighbour list that only lost
// peers.
//
//   if (fresh.neighbors.is_departure_refresh_of(current.neighbors)) adopt(fresh);
//
// The lists keep the coordinator's order; nothing here sorts them or drops
// duplicates. Binary only.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

#include "protocol/ids.h"
#include "protocol/peer_advert.h"
#include "wire/record.h"

namespace quorvane::protocol {

struct PeerRef {
  NodeId node_id{NodeId::from_bytes({})};
  std::array<uint8_t, 32> x25519_pubkey{};
  RelayMode relay;

  static constexpr std::string_view kName = "PeerRef";
  static constexpr auto kFields = wire::fields(
      wire::field("node_id", &PeerRef::node_id),
      wire::field("x25519_pubkey", &PeerRef::x25519_pubkey), wire::field("relay", &PeerRef::relay));
  bool operator==(const PeerRef&) const = default;
};

// Another replica of this stage.
struct ReplicaPeer {
  uint32_t replica_index = 0;
  PeerRef peer;

  static constexpr std::string_view kName = "ReplicaPeer";
  static constexpr auto kFields =
      wire::fields(wire::field("replica_index", &ReplicaPeer::replica_index),
                   wire::field("peer", &ReplicaPeer::peer));
  bool operator==(const ReplicaPeer&) const = default;
};

struct Neighbors {
  std::vector<PeerRef> prev_stage;
  std::vector<PeerRef> next_stage;
  // Peers this stage exchanges sampled inference tokens with.
  std::vector<PeerRef> infer_token_peers;
  std::vector<ReplicaPeer> replica_peers;
  // Nodes holding the other expert shards.
  std::vector<PeerRef> expert_peers;

  // The distinct node ids of all five lists, ascending by their 16 bytes.
  std::set<NodeId> peer_ids() const;

  // True when this (newly arrived) list names a proper subset of the node
  // ids of `previous`: peers only left. Keys, relay modes, replica indices
  // and which list a peer stands in do not count; equal id sets give false.
  bool is_departure_refresh_of(const Neighbors& previous) const;

  static constexpr std::string_view kName = "Neighbors";
  static constexpr auto kFields =
      wire::fields(wire::field("prev_stage", &Neighbors::prev_stage),
                   wire::field("next_stage", &Neighbors::next_stage),
                   wire::field("infer_token_peers", &Neighbors::infer_token_peers),
                   wire::field("replica_peers", &Neighbors::replica_peers),
                   wire::field("expert_peers", &Neighbors::expert_peers));
  bool operator==(const Neighbors&) const = default;
};

}  // namespace quorvane::protocol

// What the registry keeps per node: the admitted, connected node
// (`RegisteredNode`, with its outgoing queues), the remembered record of a
// node (`NodeRecord`, the entry of the membership file), the model-hold status
// the hold-order code writes, and why a node must re-offer (`MarkKind`).
//
//   RegisteredNode n{offer, verdict, owner, tx, /*staked=*/true};
//   NodeRecord r = NodeRecord::from(n);   // the queues are not part of it
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "attestation/verifier.h"
#include "coordinator/registry/node_tx.h"
#include "protocol/account_id.h"
#include "protocol/ids.h"
#include "protocol/join_offer.h"
#include "wire/record.h"

namespace quorvane::coordinator {

// A 16-byte identifier (deployments, holds), compared and hashed by its bytes.
template <class Tag>
struct Id16 {
  std::array<uint8_t, 16> bytes{};
  friend bool operator==(const Id16&, const Id16&) = default;
  friend auto operator<=>(const Id16&, const Id16&) = default;
};
struct Id16Hash {
  template <class Tag>
  size_t operator()(const Id16<Tag>& id) const {
    uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) a = (a << 8) | id.bytes[i];
    for (int i = 8; i < 16; ++i) b = (b << 8) | id.bytes[i];
    return std::hash<uint64_t>{}(a ^ (b * 0x9e3779b97f4a7c15ull));
  }
};
using DeploymentId = Id16<struct DeploymentTag>;
using HoldId = Id16<struct HoldTag>;

// The model-hold status of a node as the hold-order code writes it. The
// registry reads the status code (3 ready; 0, and 2 with a detail of at most
// 2, fetching), whether a hold order is carried, and the hold's identifier.
struct HoldRecord {
  static constexpr uint8_t kReady = 3;
  uint8_t status = 0;
  uint8_t detail = 0;
  bool carries_order = false;
  HoldId id;

  bool is_ready() const { return status == kReady; }
  bool is_fetching() const { return status == 0 || (status == 2 && detail <= 2); }
};

// One admitted, connected node.
struct RegisteredNode {
  protocol::TrainJoinOffer offer;  // offer.node_id is the registry key
  attestation::VerifiedAttestation verified;
  std::optional<protocol::VyreAccountId> owner_account;
  NodeTx tx;  // the queues of the node's current connection
  bool staked = false;

  const protocol::NodeId& id() const { return offer.node_id; }
};

// A remembered node: the entry of "registry/membership.json".
struct NodeRecord {
  protocol::TrainJoinOffer offer;
  attestation::VerifiedAttestation verified;
  std::optional<std::string> owner_account;
  bool staked = false;

  static NodeRecord from(const RegisteredNode& n) {
    return NodeRecord{n.offer, n.verified,
                      n.owner_account
                          ? std::optional<std::string>(std::string(n.owner_account->as_str()))
                          : std::nullopt,
                      n.staked};
  }

  static constexpr std::string_view kName = "NodeRecord";
  static constexpr auto kFields = wire::fields(
      wire::field("offer", &NodeRecord::offer), wire::field("verified", &NodeRecord::verified),
      wire::field("owner_account", &NodeRecord::owner_account),
      wire::field("staked", &NodeRecord::staked));
  bool operator==(const NodeRecord&) const = default;
};

// Why a registered node must send a fresh offer before it is placed again.
enum class MarkKind : uint8_t { kJobEnded = 0, kVictim = 1, kAsleep = 2 };

}  // namespace quorvane::coordinator

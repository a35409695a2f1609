// What the node link needs of the coordinator it serves: the seam between the
// connection tasks and message handlers of this folder and the coordinator's
// state. The coordinator state implements DispatchHost; tests implement it
// over a real Registry.
//
//   struct MyHost final : DispatchHost { ... };
//   co_await ws_accept_loop(std::move(listener), host);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "attestation/verifier.h"
#include "coordinator/dispatch/stop_fanout.h"
#include "coordinator/persist/serve_tasks.h"
#include "coordinator/registry/node_tx.h"
#include "protocol/governance.h"
#include "protocol/ids.h"
#include "protocol/join_offer.h"
#include "protocol/signed_attestation.h"
#include "transport/relay_meter.h"

namespace quorvane::coordinator {

class PanicCounters;

// The protocol version this coordinator speaks.
inline constexpr uint32_t kProtocolVersion = 89;

// The admission settings the join checks read.
struct JoinSettings {
  // Program hashes a node must run; the first one is named in version refusals.
  std::vector<std::string> required_binary_hashes;
  // Uplink floor in megabits per second.
  uint32_t uplink_floor_mbps = 0;
  // Pins admission to hardware trust whatever the policy says.
  bool hardware_only = false;

  // The first required hash, or an empty text when none is configured.
  std::string first_required_hash() const {
    return required_binary_hashes.empty() ? std::string() : required_binary_hashes.front();
  }
};

// A join offer waiting for its signed reachability echo; one slot per
// connection, a new offer replaces the held one.
struct PendingReach {
  protocol::TrainJoinOffer offer;
  attestation::VerifiedAttestation attestation;
  std::chrono::steady_clock::time_point issued_at;
  std::array<uint8_t, 32> nonce{};
  uint64_t received_unix = 0;
};

// What a handler gets of its connection. `bound_node` is set by admission;
// `pending_reach` is used only by the join and reachability arms.
struct ConnContext {
  std::string peer;
  NodeTx tx;
  std::optional<protocol::NodeId> bound_node;
  std::optional<PendingReach> pending_reach;
};

class DispatchHost {
 public:
  virtual ~DispatchHost() = default;

  // The coordinator's stop and the set that holds connection tasks and their
  // side tasks (spawn refuses once the shutdown has taken the set).
  virtual StopSignal stop_signal() const = 0;
  virtual StopFanout& stop_fanout() = 0;
  virtual ServeTasks& connection_tasks() = 0;
  virtual PanicCounters& panic_counters() = 0;
  virtual std::optional<transport::RelayMeter> relay_meter() const = 0;

  virtual const JoinSettings& join_settings() const = 0;
  // The live policy's minimum trust, read under its own lock.
  virtual protocol::TrustLevel policy_min_trust() const = 0;
  // Verification by the verifier of the envelope's root (any root the
  // coordinator has a verifier for).
  virtual boost::asio::awaitable<attestation::VerifyResult> verify_attestation(
      const protocol::SignedAttestation& envelope) = 0;
  // The backend a program hash is blessed for, if any.
  virtual std::optional<protocol::Backend> blessed_backend(std::string_view binary_hash) const = 0;
  // Under the state lock: forgets telemetry a node left without a slot.
  virtual boost::asio::awaitable<void> drop_stale_slotless_telemetry(
      const protocol::NodeId& node) = 0;

  // Final admission of a node that proved reachability. Sends the node its
  // own answer; returns the node id to bind to the connection when the node
  // was admitted, nothing when it was paced, deferred or refused.
  virtual boost::asio::awaitable<std::optional<protocol::NodeId>> complete_admission(
      const protocol::TrainJoinOffer& offer, const attestation::VerifiedAttestation& verified,
      const NodeTx& tx, const std::string& peer) = 0;

  // The close of an admitted node's connection, and of any other connection.
  virtual boost::asio::awaitable<void> drop_node(const protocol::NodeId& node,
                                                 const std::string& peer,
                                                 const NodeTx& dropping) = 0;
  virtual boost::asio::awaitable<void> client_drop(const std::string& peer, const NodeTx& tx) = 0;
};

}  // namespace quorvane::coordinator

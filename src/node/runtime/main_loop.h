// The node's outer loop: prepares the node once, then runs one coordinator
// session after another. Each session is raced against the node's
// lifecycle watchers (wake from sleep, graceful drain, sleep drain,
// automatic upgrade, update drain, hold task, in-process stop); the way it
// ends decides what follows: reconnect at once, back off and reconnect, wait
// without reconnecting, or leave with a result.
//
//   NodeRuntime rt{.session = std::make_shared<JoinSession>(), .power = power,
//                  .clock = asio_runtime_clock()};
//   auto r = co_await run_stage_loop_powered(std::move(config), rt);
//   return exit_for(r).code;
//
// The session itself and the watchers other parts of the node own come in
// through NodeSession and NodeHooks; an absent hook never completes.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "node/host/power_events.h"
#include "node/runtime/attestation_mode.h"
#include "node/runtime/refusals.h"
#include "node/runtime/runtime_clock.h"
#include "node/runtime/status.h"
#include "node/transport/chan.h"
#include "node/transport/transport.h"
#include "protocol/ids.h"
#include "protocol/node_control.h"
#include "protocol/peer_advert.h"

namespace quorvane::node {

// The serving budgets the node logs at start.
struct ServingBudgetFigures {
  uint64_t physical_bytes = 0;
  uint64_t working_set_bytes = 0;
  uint64_t reserve_bytes = 0;
  uint64_t device_bytes = 0;
  uint64_t total_bytes = 0;
};

struct NodeConfig {
  std::optional<ServingBudgetFigures> serving_budgets;
  uint64_t free_mem_bytes = 0;
  std::string coordinator_url;
  std::string chip;
  std::optional<std::string> city;
  std::optional<transport::SpkiFingerprint> coordinator_spki;
  std::optional<std::string> status_socket;
  std::optional<AttestationMode> attestation;
  // Reads the attestation mode afresh (after an admission refusal).
  std::function<boost::asio::awaitable<AttestationMode>()> attestation_reader;
  std::optional<std::array<uint8_t, 32>> identity_seed;
  bool keep_decrypt_cache = false;
  bool peer_transport_off = false;
};

// What a run keeps for every session; its content belongs to the sessions.
struct CarryRecord {};

// What the loop lends one session.
struct SessionContext {
  const NodeConfig& config;
  const std::array<uint8_t, 32>& identity_seed;
  const std::array<uint8_t, 32>& identity_public;
  const std::array<uint8_t, 32>& data_key;
  const protocol::NodeId& node_id;
  Transport& transport;
  const std::optional<protocol::PeerTransportAdvert>& advert;
  const std::optional<std::string>& app_attest_socket;
  std::shared_ptr<RuntimeClock> clock;
  std::shared_ptr<PowerEvents> power;
  std::shared_ptr<CarryRecord> carry;
};

// One coordinator session: offers the node and serves tenures until the
// session ends. Cancelling the returned operation (per-operation
// cancellation) drops the session.
class NodeSession {
 public:
  virtual ~NodeSession() = default;
  virtual boost::asio::awaitable<std::expected<void, NodeError>> run(SessionContext& ctx) = 0;
};

using Watch = std::function<boost::asio::awaitable<void>(Transport&)>;

// A started QUIC peer endpoint: the link handles every session's transport
// routes through, the advert bound to the node key, and its shutdown.
struct PeerEndpoint {
  PeerLinkHandle links;
  std::optional<protocol::PeerTransportAdvert> bound_advert;
  std::function<boost::asio::awaitable<void>()> shutdown;
};

// The watchers and start-up steps owned by other parts of the node.
struct NodeHooks {
  // SIGINT or SIGTERM (await_shutdown_signal when absent).
  std::function<boost::asio::awaitable<void>()> shutdown_signal;
  // In-process stop (a local mesh); never without one.
  std::function<boost::asio::awaitable<void>()> stop;
  Watch wake_from_suspend;
  // Announces a drain on SIGINT or SIGTERM and completes when it is over;
  // without one, the shutdown signal itself ends the session.
  Watch graceful_drain;
  std::function<boost::asio::awaitable<void>(PowerEvents&, Transport&)> suspend_drain;
  std::function<boost::asio::awaitable<std::expected<void, NodeError>>(
      Receiver<protocol::UpgradeAvailable>)>
      auto_upgrade;
  // Carries update drains while the session lasts (never completes).
  Watch update_drain;
  // Pre-downloads held models; completes only with a too-small refusal.
  std::function<boost::asio::awaitable<protocol::TooSmall>(Transport&)> hold;
  // Start-up: confirm or roll back an upgrade; identify the running build.
  std::function<std::expected<void, NodeError>()> prepare_or_confirm_upgrade;
  std::function<std::expected<void, NodeError>()> running_build;
  std::function<void()> clear_decrypt_once_cache;
  // Starts the QUIC peer endpoint for the node id; a failure leaves the
  // node on the coordinator relay. Without one the endpoint is not started.
  std::function<boost::asio::awaitable<std::expected<PeerEndpoint, std::string>>(
      const protocol::NodeId&, const std::array<uint8_t, 32>& identity_public)>
      start_peer_endpoint;
  // The app-attest socket path (when the mode is "app-attest").
  std::function<std::string()> app_attest_socket;
};

struct NodeRuntime {
  std::shared_ptr<NodeSession> session;
  std::shared_ptr<PowerEvents> power;
  std::shared_ptr<RuntimeClock> clock;
  NodeHooks hooks;
  // Where the status sink lives (the process-wide one when null).
  std::shared_ptr<StatusSink> status_sink;
  // The connect options every dial starts from (tests pass a clock).
  ConnectOptions connect_options;
};

// Backoffs of the outcomes that retry.
inline constexpr std::chrono::seconds kConnectBackoffCap{10};
// min(base × 2^n, 300 s), the shift capped at 16.
std::chrono::seconds capped_backoff(std::chrono::seconds base, uint32_t n);

// Completes on the process's first SIGINT or SIGTERM.
boost::asio::awaitable<void> await_shutdown_signal();

// The outer loop. Returns success when the node leaves normally, or the
// error that ends it.
boost::asio::awaitable<std::expected<void, NodeError>> run_stage_loop_powered(NodeConfig config,
                                                                              NodeRuntime rt);

// How a run ends for the process: its exit status and what goes to standard
// error ("Error: " and the error's debug rendering, for a version refusal
// and for any other error, which the program's entry reports).
struct NodeExit {
  int code = 0;
  std::string stderr_text;
};
NodeExit exit_for(const std::expected<void, NodeError>& result);

// Runs `work` on a multi-threaded runtime, gives remaining tasks at most
// 5 s when it ends, writes the exit's standard-error text and returns its
// status.
int run_node_runtime(std::function<boost::asio::awaitable<std::expected<void, NodeError>>()> work);

}  // namespace quorvane::node

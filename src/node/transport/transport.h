// Transport: the node's one surface for TrainMsg frames during one
// coordinator session: a WebSocket link to the coordinator with its writer
// and reader tasks, the budgeted inbound queue, the routing of outgoing
// frames, the re-attestation responder, the call book and the link's watch
// values (hold orders, assignment generation, drain state).
//
//   auto t = co_await Transport::connect("wss://coord:8443/ws", {.pin = fp});
//   if (!t) return fail(t.error().message());
//   (*t)->send(offer);
//   while (auto m = co_await (*t)->recv()) handle(*m);
//   // nothing: the link is down and every queued frame has been taken
//
// The same record serves a direct-LAN client's link (over_link), with the
// limits of a client's budget.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "node/transport/call_book.h"
#include "node/transport/chan.h"
#include "node/transport/clock.h"
#include "node/transport/errors.h"
#include "node/transport/inbound_budget.h"
#include "node/transport/inbound_queue.h"
#include "node/transport/peer_link_handle.h"
#include "node/transport/route_send.h"
#include "node/transport/slot_routes.h"
#include "node/transport/watch.h"
#include "protocol/train_msg.h"
#include "transport/link_error.h"
#include "transport/spki_pin.h"
#include "transport/ws_link.h"

namespace quorvane::node {

// Answers a re-attestation challenge with the node's attestation. Throwing
// counts as a panic of the responder: the challenge goes unanswered.
using Responder = std::function<protocol::SignedAttestation(const std::array<uint8_t, 32>&)>;

struct ResponderSlot {
  std::mutex mu;
  std::shared_ptr<const Responder> responder;
};

// The latest unanswered challenge of one link and its answering worker.
struct PendingChallenge {
  std::mutex mu;
  uint64_t panics = 0;
  std::optional<std::array<uint8_t, 32>> challenge;
  bool answering = false;
};

struct ConnectOptions {
  // Dial wss:// and accept only a server whose key has this fingerprint.
  std::optional<transport::SpkiFingerprint> pin;
  // Fired once when the coordinator says the node may exit.
  std::shared_ptr<OnceSignal> safe_to_exit;
  // Where upgrade notices go; dropped silently without one.
  std::optional<Sender<protocol::UpgradeAvailable>> upgrades;
  std::shared_ptr<const Clock> clock;
  // Where re-attestation answers run (blocking work); a shared pool otherwise.
  std::optional<asio::any_io_executor> blocking;
  // The inbound budget's limits.
  InboundLimits limits = InboundLimits::coordinator_link();
  // A direct-LAN client's link: its inference requests are not the coordinator's.
  bool direct_client_link = false;
};

class DirectServingHandle;

// The delayed hop task of the test hop delay: sleeps `delay` on `ex`, then
// routes `m` through `out`; a failed send is logged at debug and not retried.
void start_delayed_hop(asio::any_io_executor ex, OutboundTransport out, protocol::TrainMsg m,
                       std::chrono::milliseconds delay);

class Transport {
 public:
  using ConnectResult = std::expected<std::unique_ptr<Transport>, transport::LinkError>;

  // Dials the coordinator (pinned wss:// when a pin is given: a ws:// or
  // upper-case WSS:// URL is refused without dialing) and starts the writer
  // and the reader. No time limit of its own.
  static asio::awaitable<ConnectResult> connect(std::string url, ConnectOptions opts = {});
  // Builds a transport over an established link (a direct-LAN client's).
  static std::unique_ptr<Transport> over_link(std::shared_ptr<transport::WsLink> link,
                                              ConnectOptions opts);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Routes one frame (route_send); with the test hop delay set, a microbatch
  // or gradient is routed later by a task of its own and success is returned
  // at once.
  std::expected<void, Disconnected> send(protocol::TrainMsg m);
  OutboundTransport outbound() const;

  // The next admitted frame, or nothing once the link is down and the queue
  // is empty.
  asio::awaitable<std::optional<Held>> next_inbound();
  // The next frame that surface() does not consume: pushback first.
  asio::awaitable<std::optional<Held>> recv_held();
  // The next admitted frame without waiting, not offered to surface():
  // nothing when the queue is empty (`status` kEmpty) or ended
  // (kDisconnected).
  std::optional<Held> try_next_inbound(TryRecv* status = nullptr);
  // How many admitted frames wait in the inbound queue at this moment.
  size_t inbound_queued() const;
  // Woken by every frame queued and by the link's end: lets a stage wait
  // for the next frame and a deadline at once (null without a queue).
  WakeSignal* inbound_signal() const;
  // recv_held's message with its charge released at once.
  asio::awaitable<std::optional<protocol::TrainMsg>> recv();
  // Consumes an attest_challenge when a responder is installed (answering
  // it); refreshes peer routes from mesh_assign / stage_handoff when peer
  // links are installed; hands every other frame back.
  std::optional<Held> surface(Held h);
  // Frames stage loops put back; read before the inbound queue.
  std::deque<Held>& pushback() { return pushback_; }

  void set_peer_links(std::optional<PeerLinkHandle> handle);
  void set_reattest_responder(Responder r);
  void note_app_attest_key(const std::array<uint8_t, 32>& key);
  DirectServingHandle direct_serving_handle(const protocol::JobId& job) const;
  // The serving loop's handle on the route tables for `job`.
  SlotRoutes slot_routes(const protocol::JobId& job) const {
    return SlotRoutes::begin(peer_links_, job);
  }

  std::optional<StartDeadline> call_deadline(const protocol::PrimitiveCall& call) const;
  void finish_call(uint64_t call_id) const;
  const std::shared_ptr<CallBook>& call_book() const { return call_book_; }

  WatchRx<std::optional<protocol::HoldModel>>& hold_orders() { return *hold_orders_; }
  WatchRx<uint64_t>& assignments() { return *assignments_; }
  WatchRx<std::optional<uint32_t>>& drain_state() { return *drain_state_; }

  const std::shared_ptr<InboundBudget>& budget() const { return budget_; }
  const std::shared_ptr<PendingChallenge>& pending_challenge() const { return pending_; }
  // Whether the link is down (see next_inbound).
  bool link_down() const;
  // Stops the reader and the writer (the link's socket is shut down).
  void abort_link();

  struct Tasks;

 private:
  Transport() = default;

  std::optional<Sender<protocol::TrainMsg>> outbound_tx_;
  std::optional<InboundRx> inbound_rx_;
  std::deque<Held> pushback_;
  std::shared_ptr<Tasks> tasks_;
  InboundInject inject_;
  std::shared_ptr<DirectRoutes> direct_requests_;
  std::optional<PeerLinkHandle> peer_links_;
  std::shared_ptr<ResponderSlot> responder_;
  std::shared_ptr<CallBook> call_book_;
  std::optional<WatchRx<std::optional<protocol::HoldModel>>> hold_orders_;
  std::optional<WatchRx<uint64_t>> assignments_;
  std::optional<WatchRx<std::optional<uint32_t>>> drain_state_;
  std::optional<CloseOnDrop> budget_guard_;
  std::shared_ptr<std::mutex> key_mu_;
  std::shared_ptr<std::optional<std::array<uint8_t, 32>>> app_attest_key_;
  bool has_link_ = true;
  std::shared_ptr<InboundBudget> budget_;  // the same budget, for inspection
  std::shared_ptr<PendingChallenge> pending_;
  std::shared_ptr<const Clock> clock_;
};

// Logs a job_stop ("the coordinator stopped this node's job"); ignores the rest.
void note_job_stop(const protocol::TrainMsg& m);
// Answers challenges from `pending` until none is left; a throwing
// responder counts a panic and leaves that challenge unanswered.
void answer_pending(std::shared_ptr<const Responder> responder,
                    std::shared_ptr<PendingChallenge> pending,
                    WeakSender<protocol::TrainMsg> outbound);

}  // namespace quorvane::node

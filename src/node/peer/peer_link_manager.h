// PeerLinkManager: the node's QUIC peer endpoint with its accept loop, send
// loop and relay-map task, the optional embedded relay, and the handle the
// node transport uses (transport.set_peer_links(manager->handle())).
// The manager runs on a strand of the executor it is started with; shutdown
// may be awaited from any task (one at a time).
//
//   auto m = co_await PeerLinkManager::start(strand, node_id);
//   transport.set_peer_links(m->handle());
//   auto advert = m->advert_bound_to(node_kx_public);   // for the join offer
//   co_await m->shutdown();
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "node/peer/peer_tasks.h"
#include "node/peer/quic_endpoint.h"
#include "node/peer/relay_server.h"
#include "protocol/peer_advert.h"

namespace quorvane::node::peer {

// The endpoint configuration: loopback only binds 127.0.0.1 on an
// ephemeral port; otherwise every IPv4 address on an ephemeral port. No
// public relays and no address lookup either way: relays come only from
// the coordinator's signed relay map.
std::expected<EndpointConfig, std::string> peer_endpoint_builder(bool loopback_only);

class PeerLinkManager {
 public:
  using Result = std::expected<std::unique_ptr<PeerLinkManager>, std::string>;
  static asio::awaitable<Result> start(asio::any_io_executor ex, protocol::NodeId node);
  static asio::awaitable<Result> start_inner_with_loopback(asio::any_io_executor ex,
                                                           protocol::NodeId node,
                                                           bool relay_allowed, bool loopback_only);
  static Result from_endpoint(protocol::NodeId node, std::shared_ptr<QuicEndpoint> ep,
                              std::unique_ptr<PeerRelayServer> relay,
                              std::optional<std::array<uint8_t, 32>> signer,
                              std::shared_ptr<RelayAdmission> admission = nullptr);
  PeerLinkManager(const PeerLinkManager&) = delete;
  PeerLinkManager& operator=(const PeerLinkManager&) = delete;
  ~PeerLinkManager();

  // Aborts the tasks, logs the metrics once and closes the endpoint; a
  // second call does nothing.
  asio::awaitable<void> shutdown();
  void log_metrics() const;

  const PeerLinkHandle& handle() const { return handle_; }
  const protocol::PeerTransportAdvert& advert() const { return advert_; }
  // A copy of the advert whose endpoint part carries a fresh identity
  // binding to (node id, `x25519_public`).
  protocol::PeerTransportAdvert advert_bound_to(std::span<const uint8_t, 32> x25519_public) const;
  const std::shared_ptr<QuicEndpoint>& endpoint() const { return ep_; }
  PeerRelayServer* relay() const { return relay_.get(); }
  std::vector<std::string> applied_relays() const;
  bool is_shut_down() const { return shut_down_; }

 private:
  PeerLinkManager() = default;
  static asio::awaitable<Result> start_on_strand(asio::any_io_executor strand,
                                                 protocol::NodeId node, bool relay_allowed,
                                                 bool loopback_only);
  void abort_tasks();

  protocol::NodeId node_{protocol::NodeId::from_bytes({})};
  std::shared_ptr<QuicEndpoint> ep_;
  std::unique_ptr<PeerRelayServer> relay_;
  PeerLinkHandle handle_;
  protocol::PeerTransportAdvert advert_;
  std::shared_ptr<AppliedRelays> applied_ = std::make_shared<AppliedRelays>();
  // The send loop's and the relay-map task's queues: closing one aborts its
  // task; the accept loop ends when the endpoint closes.
  std::shared_ptr<Receiver<PeerOutbound>> peer_rx_;
  std::shared_ptr<Receiver<std::optional<protocol::PeerRelayMap>>> relay_rx_;
  bool shut_down_ = false;
};

}  // namespace quorvane::node::peer

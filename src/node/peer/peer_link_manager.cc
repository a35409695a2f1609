#include "node/peer/peer_link_manager.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "crypto/identity_binding.h"
#include "node/peer/peer_env.h"
#include "node/transport/node_log.h"
#include "node/transport/peer_frame.h"

namespace quorvane::node::peer {

namespace {

RouteMap routes_of_assignment(const protocol::NodeId& self, const protocol::MeshAssign& a) {
  RouteMap out;
  uint32_t s = a.stage.stage_index;
  uint32_t n = a.stage.num_stages;
  auto put = [&](uint32_t stage, const std::optional<protocol::PeerRef>& peer) {
    if (auto r = route_from_peer(self, a, stage, peer)) out[stage] = std::move(*r);
  };
  if (s > 0) {
    for (const auto& p : a.neighbors.prev_stage) put(s - 1, p);
  }
  for (const auto& p : a.neighbors.next_stage) put(s + 1, p);
  uint32_t token_stage = s != 0 ? 0 : (n == 0 ? 0 : n - 1);
  for (const auto& p : a.neighbors.infer_token_peers) put(token_stage, p);
  return out;
}

}  // namespace

std::expected<EndpointConfig, std::string> peer_endpoint_builder(bool loopback_only) {
  EndpointConfig c;
  c.alpn = std::string(kPeerProtocol);
  c.loopback_only = loopback_only;
  c.bind = loopback_only ? "127.0.0.1:0" : "0.0.0.0:0";
  return c;
}

asio::awaitable<PeerLinkManager::Result> PeerLinkManager::start(asio::any_io_executor ex,
                                                                protocol::NodeId node) {
  co_return co_await start_inner_with_loopback(ex, node, true, peer_loopback_only_from_env());
}

asio::awaitable<PeerLinkManager::Result> PeerLinkManager::start_inner_with_loopback(
    asio::any_io_executor ex, protocol::NodeId node, bool relay_allowed, bool loopback_only) {
  // Everything the manager owns runs on one strand of the caller's executor.
  asio::any_io_executor strand = asio::make_strand(ex);
  co_return co_await asio::co_spawn(
      strand, start_on_strand(strand, node, relay_allowed, loopback_only), asio::use_awaitable);
}

asio::awaitable<PeerLinkManager::Result> PeerLinkManager::start_on_strand(asio::any_io_executor ex,
                                                                          protocol::NodeId node,
                                                                          bool relay_allowed,
                                                                          bool loopback_only) {
  auto admission = std::make_shared<RelayAdmission>();
  std::unique_ptr<PeerRelayServer> relay;
  if (relay_allowed && !loopback_only) {
    auto r = co_await PeerRelayServer::start_from_env(ex, admission);
    if (!r) {
      node_log().warn("embedded relay disabled error={}", r.error());
    } else {
      relay = std::move(*r);
    }
  }
  auto config = peer_endpoint_builder(loopback_only);
  if (!config) co_return std::unexpected(config.error());
  auto ep = QuicEndpoint::bind(ex, *config);
  if (!ep) co_return std::unexpected("binding the peer endpoint failed: " + ep.error());
  if (!loopback_only) co_await (*ep)->wait_online(std::chrono::seconds(2));
  auto signer = peer_relay_map_signer_from_env();
  if (!signer) {
    co_await (*ep)->close();
    co_return std::unexpected(signer.error());
  }
  co_return from_endpoint(node, *ep, std::move(relay), *signer, admission);
}

PeerLinkManager::Result PeerLinkManager::from_endpoint(
    protocol::NodeId node, std::shared_ptr<QuicEndpoint> ep, std::unique_ptr<PeerRelayServer> relay,
    std::optional<std::array<uint8_t, 32>> signer, std::shared_ptr<RelayAdmission> admission) {
  std::unique_ptr<PeerLinkManager> m(new PeerLinkManager());
  m->node_ = node;
  m->ep_ = ep;
  protocol::IrohEndpointAdvert e;
  e.endpoint_id.assign(ep->id().begin(), ep->id().end());
  e.alpn = std::string(kPeerProtocol);
  e.home_relay_url = ep->home_relay();
  e.direct_addrs = ep->direct_addrs();
  m->advert_.iroh_endpoint = std::move(e);
  if (relay && relay->capability()) m->advert_.iroh_relay = relay->capability();
  m->relay_ = std::move(relay);
  auto [handle, peer_rx, relay_rx] = PeerLinkHandle::create(node);
  handle.shared->routes_of = [node](const protocol::MeshAssign& a) {
    return routes_of_assignment(node, a);
  };
  m->handle_ = handle;
  if (admission) {
    // The embedded relay serves only endpoints the coordinator assigned to
    // this node's jobs.
    std::weak_ptr<PeerLinkShared> weak = handle.shared;
    admission->set([weak](const EndpointId& id) {
      auto s = weak.lock();
      return s && peer_is_allowed(s->routes, id);
    });
  }
  auto ex = ep->executor();
  m->peer_rx_ = std::make_shared<Receiver<PeerOutbound>>(std::move(peer_rx));
  m->relay_rx_ =
      std::make_shared<Receiver<std::optional<protocol::PeerRelayMap>>>(std::move(relay_rx));
  asio::co_spawn(ex, peer_accept_loop(ep, handle.shared), asio::detached);
  asio::co_spawn(ex, peer_send_loop(ep, m->peer_rx_, handle.shared->metrics), asio::detached);
  asio::co_spawn(
      ex, peer_relay_update_loop(ep, m->relay_rx_, m->applied_, handle.shared->metrics, signer),
      asio::detached);
  return m;
}

void PeerLinkManager::abort_tasks() {
  // The accept loop ends with the endpoint's close.
  peer_rx_->close();
  relay_rx_->close();
}

asio::awaitable<void> PeerLinkManager::shutdown() {
  if (shut_down_) co_return;
  shut_down_ = true;
  co_await asio::co_spawn(
      ep_->executor(),
      [this]() -> asio::awaitable<void> {
        abort_tasks();
        log_metrics();
        co_await ep_->close();
      },
      asio::use_awaitable);
}

PeerLinkManager::~PeerLinkManager() {
  if (shut_down_ || !ep_) return;
  log_metrics();
  abort_tasks();
  auto ep = ep_;
  asio::co_spawn(
      ep->executor(), [ep]() -> asio::awaitable<void> { co_await ep->close(); }, asio::detached);
}

void PeerLinkManager::log_metrics() const {
  auto t = handle_.snapshot_metrics().totals;
  node_log().info(
      "peer link metrics peer_frames_sent={} peer_bytes_sent={} peer_frames_received={} "
      "peer_bytes_received={} peer_direct_bytes_sent={} peer_direct_bytes_received={} "
      "peer_relay_bytes_sent={} peer_relay_bytes_received={} peer_unknown_path_bytes_sent={} "
      "peer_unknown_path_bytes_received={} coordinator_fallback_frames={} "
      "coordinator_fallback_bytes={} peer_send_failures={} invalid_inbound_frames={} "
      "relay_map_updates={} relay_map_failures={}",
      t.peer_frames_sent, t.peer_bytes_sent, t.peer_frames_received, t.peer_bytes_received,
      t.peer_direct_bytes_sent, t.peer_direct_bytes_received, t.peer_relay_bytes_sent,
      t.peer_relay_bytes_received, t.peer_unknown_path_bytes_sent,
      t.peer_unknown_path_bytes_received, t.coordinator_fallback_frames,
      t.coordinator_fallback_bytes, t.peer_send_failures, t.invalid_inbound_frames,
      t.relay_map_updates, t.relay_map_failures);
}

protocol::PeerTransportAdvert PeerLinkManager::advert_bound_to(
    std::span<const uint8_t, 32> x25519_public) const {
  auto copy = advert_;
  if (!copy.iroh_endpoint) return copy;
  crypto::bind_iroh_identity(*copy.iroh_endpoint, ep_->secret_seed(), node_, x25519_public);
  return copy;
}

std::vector<std::string> PeerLinkManager::applied_relays() const {
  std::lock_guard g(applied_->mu);
  return applied_->urls;
}

}  // namespace quorvane::node::peer

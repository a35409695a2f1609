#include "node/peer/peer_tasks.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "crypto/relay_map_signing.h"
#include "node/peer/peer_env.h"
#include "node/peer/relay_protocol.h"
#include "node/transport/node_log.h"
#include "node/transport/peer_frame.h"

namespace quorvane::node::peer {

using namespace asio::experimental::awaitable_operators;

namespace {

struct SendShared {
  std::shared_ptr<ConnCache> cache = std::make_shared<ConnCache>();
  size_t permits = kSendPermits;
  Notifier permit_sig;
};

asio::awaitable<void> lock_cache(ConnCache& c) {
  for (;;) {
    uint64_t seen = c.unlocked.arm();
    if (!c.locked) {
      c.locked = true;
      co_return;
    }
    co_await c.unlocked.wait(seen);
  }
}
void unlock_cache(ConnCache& c) {
  c.locked = false;
  c.unlocked.wake_all();
}

asio::awaitable<std::expected<std::shared_ptr<QuicConn>, std::string>> cached_peer_connection(
    std::shared_ptr<QuicEndpoint> ep, const PeerRoute& route, std::shared_ptr<ConnCache> cache) {
  using R = std::expected<std::shared_ptr<QuicConn>, std::string>;
  co_await lock_cache(*cache);
  struct Unlock {
    ConnCache& c;
    ~Unlock() { unlock_cache(c); }
  } unlock{*cache};
  if (auto it = cache->conns.find(route.peer_key); it != cache->conns.end())
    co_return R(it->second);
  auto addr = endpoint_addr_for_route(route);
  if (!addr) co_return std::unexpected(addr.error());
  std::string alpn(route.endpoint_label.begin(), route.endpoint_label.end());
  if (alpn.empty()) alpn = std::string(kPeerProtocol);
  asio::steady_timer t(ep->executor());
  t.expires_after(kDialTimeout);
  auto r = co_await (ep->connect(*addr, alpn) || t.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return std::unexpected(std::string("dialing the peer timed out"));
  auto& c = std::get<0>(r);
  if (!c) co_return std::unexpected("dialing the peer failed: " + c.error());
  cache->conns[route.peer_key] = *c;
  co_return R(*c);
}

asio::awaitable<std::expected<void, std::string>> send_frame_on_conn(std::shared_ptr<QuicConn> conn,
                                                                     Bytes frame) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(send_deadline(frame->size()));
  size_t len = frame->size();
  auto r = co_await (conn->send_uni(std::move(frame)) || t.async_wait(asio::use_awaitable));
  if (r.index() == 1) {
    co_return std::unexpected("sending timed out after " + std::to_string(len) + " bytes");
  }
  co_return std::get<0>(r);
}

void fallback(PeerOutbound& out, PeerLinkMetrics& m, const std::string& error, bool encoded) {
  m.peer_send_failures.fetch_add(1);
  m.coordinator_fallback_frames.fetch_add(1);
  if (encoded) {
    auto len = out.frame.encoded_len();
    m.coordinator_fallback_bytes.fetch_add(len ? *len : 0);
  }
  record_edge_coordinator_fallback(m, out.route, out.frame);
  record_edge_send_failure(m, out.route);
  if (encoded) {
    node_log().warn("direct peer send failed — frame falls back to the coordinator error={}",
                    error);
  } else {
    node_log().warn("encoding the peer frame failed — frame falls back to the coordinator error={}",
                    error);
  }
  (void)out.coordinator.send(std::move(out.frame));
}

asio::awaitable<void> send_task(std::shared_ptr<QuicEndpoint> ep, PeerOutbound out,
                                std::shared_ptr<PeerLinkMetrics> metrics,
                                std::shared_ptr<SendShared> shared) {
  struct Permit {
    SendShared& s;
    ~Permit() {
      ++s.permits;
      s.permit_sig.wake_all();
    }
  } permit{*shared};
  auto bytes = encode_peer_frame(out.route, out.frame);
  if (!bytes) {
    fallback(out, *metrics, bytes.error(), false);
    co_return;
  }
  auto frame = std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
  auto r = co_await send_peer_frame(ep, out.route, frame, shared->cache);
  if (r) {
    record_peer_sent(*metrics, out.route, frame->size(), *r);
    co_return;
  }
  co_await lock_cache(*shared->cache);
  shared->cache->conns.erase(out.route.peer_key);
  unlock_cache(*shared->cache);
  fallback(out, *metrics, r.error(), true);
}

}  // namespace

std::chrono::seconds send_deadline(size_t frame_len) {
  return std::chrono::seconds(5 + (frame_len + (1u << 20) - 1) / (1u << 20));
}

std::expected<EndpointAddr, std::string> endpoint_addr_for_route(const PeerRoute& route) {
  EndpointAddr a;
  a.id = route.peer_key;
  if (route.peer_relay_url) {
    std::string host;
    uint16_t port = 0;
    if (!split_http_url(*route.peer_relay_url, host, port)) {
      return std::unexpected("parsing the relay URL \"" + *route.peer_relay_url + "\" failed");
    }
    a.relay_url = route.peer_relay_url;
  }
  for (const auto& d : route.direct_addrs) {
    auto colon = d.rfind(':');
    bool ok = colon != d.npos && colon + 1 < d.size();
    for (size_t i = ok ? colon + 1 : d.size(); i < d.size(); ++i)
      ok = ok && d[i] >= '0' && d[i] <= '9';
    if (!ok) return std::unexpected("parsing the direct address \"" + d + "\" failed");
    a.direct.push_back(d);
  }
  return a;
}

asio::awaitable<std::expected<PeerPathSample, std::string>> send_peer_frame(
    std::shared_ptr<QuicEndpoint> ep, PeerRoute route, Bytes frame,
    std::shared_ptr<ConnCache> cache) {
  std::string last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto conn = co_await cached_peer_connection(ep, route, cache);
    if (!conn) co_return std::unexpected(conn.error());
    auto sent = co_await send_frame_on_conn(*conn, frame);
    if (sent) co_return (*conn)->path_sample();
    last = sent.error();
    co_await lock_cache(*cache);
    if (auto it = cache->conns.find(route.peer_key);
        it != cache->conns.end() && it->second == *conn) {
      cache->conns.erase(it);
    }
    unlock_cache(*cache);
  }
  co_return std::unexpected(last);
}

asio::awaitable<void> peer_send_loop(std::shared_ptr<QuicEndpoint> ep,
                                     std::shared_ptr<Receiver<PeerOutbound>> rx,
                                     std::shared_ptr<PeerLinkMetrics> metrics) {
  auto shared = std::make_shared<SendShared>();
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    for (;;) {
      uint64_t seen = shared->permit_sig.arm();
      if (shared->permits > 0) break;
      co_await shared->permit_sig.wait(seen);
    }
    auto out = co_await rx->recv();
    if (!out) break;
    --shared->permits;
    asio::co_spawn(ex, send_task(ep, std::move(*out), metrics, shared), asio::detached);
  }
}

asio::awaitable<std::expected<void, std::string>> handle_peer_connection(
    std::shared_ptr<QuicConn> conn, EndpointId remote, std::shared_ptr<PeerLinkShared> shared,
    PeerPathKind accept_kind) {
  auto& metrics = *shared->metrics;
  for (;;) {
    auto sid = co_await conn->accept_uni();
    if (!sid) {
      if (sid.error().normal()) {
        node_log().debug("peer connection closed by the remote side");
        co_return std::expected<void, std::string>{};
      }
      co_return std::unexpected("accepting a peer stream failed: " + sid.error().text());
    }
    std::optional<InboundInject> snapshot;
    {
      std::lock_guard g(shared->inbound_mu);
      snapshot = shared->inbound;
    }
    std::shared_ptr<InboundBudget> budget;
    if (snapshot) {
      if (auto tx = snapshot->upgrade()) budget = tx->budget();
    }
    enum Mode { kUncharged, kReserved, kAdmitOnArrival } mode = kUncharged;
    std::optional<Reservation> reservation;
    if (budget) {
      if (conn->close_info()) {
        mode = kAdmitOnArrival;
      } else {
        // The budget's wake-up is not composable with the connection's
        // close, so a waiting reader looks again every few milliseconds.
        bool noted = false;
        asio::steady_timer retry(co_await asio::this_coro::executor);
        for (;;) {
          if (auto r = budget->try_reserve_peer_frame()) {
            reservation.emplace(std::move(*r));
            mode = kReserved;
            break;
          }
          if (budget->is_closed()) break;
          if (conn->close_info()) {
            mode = kAdmitOnArrival;
            break;
          }
          if (!noted) {
            budget->note_peer_wait();
            noted = true;
          }
          retry.expires_after(std::chrono::milliseconds(2));
          co_await retry.async_wait(asio::as_tuple(asio::use_awaitable));
        }
      }
    }
    auto data = co_await conn->read_all(*sid, kMaxPeerMessageBytes);
    if (!data) {
      reservation.reset();
      if (!conn->close_info()) {
        co_return std::unexpected("reading the peer frame failed: " + data.error().text);
      }
      continue;
    }
    size_t nbytes = data->size();
    auto wire = decode_peer_frame(*data);
    data->clear();
    if (!wire) {
      metrics.invalid_inbound_frames.fetch_add(1);
      continue;
    }
    auto valid = validate_peer_wire_frame(remote, shared->routes, std::move(*wire));
    if (!valid) {
      metrics.invalid_inbound_frames.fetch_add(1);
      reservation.reset();
      if (!peer_is_allowed(shared->routes, remote)) co_return std::unexpected(valid.error());
      node_log().debug("peer frame dropped: no route takes it error={}", valid.error());
      continue;
    }
    auto sample = conn->path_sample();
    if (!sample.rtt_us && sample.kind == PeerPathKind::kUnknown) sample.kind = accept_kind;
    record_peer_received(metrics, valid->second, nbytes, sample);
    if (!snapshot) continue;
    auto tx = snapshot->upgrade();
    if (!tx) continue;
    switch (mode) {
      case kReserved:
        (void)tx->send(std::move(*reservation).fill(std::move(valid->first)));
        break;
      case kAdmitOnArrival: {
        auto held = budget->try_admit_as(std::move(valid->first), false);
        if (held) {
          (void)tx->send(std::move(*held));
        } else if (!budget->is_closed()) {
          budget->note_bulk_drop(held.error());
        }
        break;
      }
      case kUncharged:
        (void)tx->send(Held{std::move(valid->first), std::nullopt});
        break;
    }
  }
}

asio::awaitable<void> peer_accept_loop(std::shared_ptr<QuicEndpoint> ep,
                                       std::shared_ptr<PeerLinkShared> shared) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto conn = co_await ep->accept();
    if (!conn) break;
    PeerPathKind kind = conn->via_relay() ? PeerPathKind::kRelay : PeerPathKind::kDirect;
    asio::co_spawn(
        ex,
        [conn, shared, kind]() -> asio::awaitable<void> {
          auto hs = co_await conn->handshake();
          if (!hs) {
            node_log().warn("peer accept failed error={}", hs.error());
            co_return;
          }
          auto remote = conn->remote_id();
          if (!peer_is_allowed(shared->routes, remote)) {
            node_log().warn("rejecting an unassigned peer");
            shared->metrics->invalid_inbound_frames.fetch_add(1);
            conn->close(0, "unassigned peer");
            co_return;
          }
          conn->allow_streams();
          auto r = co_await handle_peer_connection(conn, remote, shared, kind);
          if (!r) node_log().warn("peer connection ended error={}", r.error());
        },
        asio::detached);
  }
}

std::expected<void, std::string> apply_peer_relay_map(
    QuicEndpoint& ep, AppliedRelays& applied, const std::optional<std::array<uint8_t, 32>>& signer,
    const std::optional<protocol::PeerRelayMap>& item) {
  // A map is trusted only under the pinned coordinator key; a map that
  // names its own signer, or none, vouches for nothing.
  if (item && !crypto::verify_relay_map_signature(*item, signer)) {
    return std::unexpected(std::string("peer relay map signature verification failed"));
  }
  auto wanted = relay_urls_from_map(item, unix_now_ms());
  std::vector<std::string> current;
  {
    std::lock_guard g(applied.mu);
    current = applied.urls;
  }
  for (const auto& u : current) {
    if (std::find(wanted.begin(), wanted.end(), u) == wanted.end()) ep.remove_relay(u);
  }
  for (const auto& u : wanted) {
    if (std::find(current.begin(), current.end(), u) == current.end()) ep.add_relay(u);
  }
  std::lock_guard g(applied.mu);
  applied.urls = std::move(wanted);
  return {};
}

asio::awaitable<void> peer_relay_update_loop(
    std::shared_ptr<QuicEndpoint> ep,
    std::shared_ptr<Receiver<std::optional<protocol::PeerRelayMap>>> rx,
    std::shared_ptr<AppliedRelays> applied, std::shared_ptr<PeerLinkMetrics> metrics,
    std::optional<std::array<uint8_t, 32>> signer) {
  for (;;) {
    auto item = co_await rx->recv();
    if (!item) break;
    auto r = apply_peer_relay_map(*ep, *applied, signer, *item);
    if (r) {
      metrics->relay_map_updates.fetch_add(1);
    } else {
      metrics->relay_map_failures.fetch_add(1);
      node_log().warn("applying the relay map failed error={}", r.error());
    }
  }
}

}  // namespace quorvane::node::peer

#include "node/peer/quic_endpoint.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <unordered_map>

#include "crypto/ed25519.h"
#include "crypto/random_bytes.h"
#include "node/peer/notifier.h"
#include "node/peer/relay_protocol.h"
#include "node/transport/node_log.h"

namespace quorvane::node::peer {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr size_t kMaxUdpPayload = 1452;
constexpr size_t kCidLen = 18;                       // every connection id this endpoint issues
constexpr size_t kMaxStreamBytes = (16u << 20) + 1;  // one past the largest frame
constexpr uint64_t kStreamWindow = 2u << 20;
constexpr uint64_t kConnWindow = 32u << 20;
constexpr uint64_t kMaxRemoteUni = 16;
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kRelayFallbackDelay = std::chrono::seconds(1);

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::string cid_key(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  crypto::fill_random_bytes(std::span<uint8_t>(dest, len));
}

std::string liberr_text(int rv) { return ngtcp2_strerror(rv); }

// A stable stand-in socket address for a peer reached through a relay.
sockaddr_in6 relay_sockaddr(const std::string& url, const EndpointId& peer) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr.s6_addr[0] = 0xfd;
  a.sin6_addr.s6_addr[1] = 0x51;
  size_t h = std::hash<std::string>{}(url);
  std::memcpy(&a.sin6_addr.s6_addr[2], &h, 6);
  std::memcpy(&a.sin6_addr.s6_addr[8], peer.data(), 8);
  a.sin6_port = static_cast<uint16_t>((peer[8] << 8) | peer[9]);
  return a;
}

std::string endpoint_text(const udp::endpoint& e) {
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

std::optional<udp::endpoint> parse_socket_addr(const std::string& s) {
  boost::system::error_code ec;
  std::string host;
  std::string port;
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == s.npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    auto colon = s.rfind(':');
    if (colon == s.npos) return std::nullopt;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (host.find(':') != host.npos) return std::nullopt;
  }
  auto addr = asio::ip::make_address(host, ec);
  if (ec || port.empty() || port.size() > 5) return std::nullopt;
  unsigned long p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + static_cast<unsigned long>(c - '0');
  }
  if (p > 65535) return std::nullopt;
  return udp::endpoint(addr, static_cast<uint16_t>(p));
}

}  // namespace

bool split_http_url(std::string_view url, std::string& host, uint16_t& port) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return false;
  auto rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return false;
  std::string_view p;
  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == rest.npos) return false;
    host = std::string(rest.substr(1, close - 1));
    auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      p = after.substr(1);
    }
  } else {
    auto colon = rest.find(':');
    host = std::string(rest.substr(0, colon));
    if (colon != rest.npos) p = rest.substr(colon + 1);
  }
  if (host.empty()) return false;
  if (p.empty()) {
    port = 80;
    return true;
  }
  unsigned long v = 0;
  for (char c : p) {
    if (c < '0' || c > '9' || v > 65535) return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

std::string CloseInfo::text() const {
  switch (kind) {
    case kLocal:
      return "connection closed locally";
    case kPeerApplication:
      return "closed by peer: code " + std::to_string(code) +
             (reason.empty() ? "" : ", reason \"" + reason + "\"");
    case kPeerTransport:
      return "closed by peer: transport error " + std::to_string(code) +
             (reason.empty() ? "" : " (" + reason + ")");
    case kIdle:
      return "timed out: idle";
    case kError:
      return reason;
  }
  return reason;
}

// ---------------------------------------------------------------------------

struct RelayClient;

// Where a connection's packets go: a UDP address or a relay and the peer id.
struct OutRoute {
  bool relay = false;
  asio::ip::udp::endpoint udp;
  std::string relay_url;
  EndpointId relay_peer{};
};

struct SendStream {
  Bytes data;
  size_t sent = 0;
  bool fin_sent = false;
  bool done = false;
};

struct InStream {
  std::vector<uint8_t> buf;
  bool fin = false;
  bool reset = false;
  bool overflow = false;
  bool accepted = false;
  uint64_t pending_credit = 0;
};

struct QuicEndpoint::Impl {
  asio::any_io_executor ex;
  EndpointConfig config;
  udp::socket sock;
  udp::endpoint local;
  sockaddr_storage local_sa{};
  socklen_t local_salen = 0;
  std::array<uint8_t, 32> seed{};
  EndpointId id{};
  gnutls_certificate_credentials_t cred = nullptr;
  std::unordered_map<std::string, std::shared_ptr<QuicConn>> by_cid;
  std::deque<std::shared_ptr<QuicConn>> incoming;
  Notifier incoming_sig;
  Notifier handshake_sig;
  std::map<std::string, std::shared_ptr<RelayClient>> relay_clients;
  std::vector<std::string> relay_set;
  Notifier relay_sig;
  bool closed = false;
  std::weak_ptr<QuicEndpoint> self;

  Impl(asio::any_io_executor e, EndpointConfig c) : ex(e), config(std::move(c)), sock(e) {}
  ~Impl() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  void send_datagram(const OutRoute& out, const uint8_t* data, size_t len);
  void handle_datagram(const uint8_t* data, size_t len, const OutRoute& from,
                       std::vector<std::shared_ptr<QuicConn>>& touched);
  void register_cid(const std::string& key, const std::shared_ptr<QuicConn>& c) { by_cid[key] = c; }
  void unregister_conn(QuicConn::Impl& c);
  std::shared_ptr<RelayClient> ensure_relay(const std::string& url);
  asio::awaitable<void> read_loop();
};

struct QuicConn::Impl {
  QuicEndpoint::Impl* ep = nullptr;
  std::shared_ptr<QuicEndpoint> ep_keep;  // released when the handle goes
  std::weak_ptr<QuicConn> self;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  bool server = false;
  OutRoute out;
  sockaddr_storage remote_sa{};
  socklen_t remote_salen = 0;
  std::optional<EndpointId> expected;
  EndpointId remote{};
  std::string alpn;
  std::string verify_error;
  bool handshake_done = false;
  std::optional<std::string> handshake_error;
  std::optional<CloseInfo> closed;
  std::map<int64_t, SendStream> sends;
  std::map<int64_t, InStream> ins;
  std::deque<int64_t> ready;  // remote streams not yet accepted, in opening order
  std::vector<std::string> cids;
  Notifier sig;
  asio::steady_timer timer;
  bool flush_posted = false;
  bool streams_allowed = false;
  bool timer_pending = false;
  ngtcp2_tstamp timer_expiry = 0;

  explicit Impl(asio::any_io_executor ex) : timer(ex) {}
  ~Impl() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }

  ngtcp2_path path() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&ep->local_sa);
    p.local.addrlen = ep->local_salen;
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa);
    p.remote.addrlen = remote_salen;
    return p;
  }
  void wake() {
    sig.wake_all();
    ep->handshake_sig.wake_all();
  }
  void mark_closed(CloseInfo info) {
    if (closed) return;
    if (!handshake_done && !handshake_error) handshake_error = "handshake failed: " + info.text();
    closed = std::move(info);
    timer.cancel();
    ep->unregister_conn(*this);
    wake();
  }
  void fail(int rv) {
    if (closed) return;
    ngtcp2_connection_close_error ccerr;
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    if (rv == NGTCP2_ERR_CRYPTO && alert) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    }
    write_close(ccerr);
    std::string why = verify_error.empty() ? liberr_text(rv) : verify_error;
    mark_closed(CloseInfo{CloseInfo::kError, 0, why});
  }
  void write_close(const ngtcp2_connection_close_error& ccerr) {
    if (ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return;
    std::array<uint8_t, kMaxUdpPayload> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr,
                                                now_ts());
    if (n > 0) ep->send_datagram(out, buf.data(), static_cast<size_t>(n));
  }
  void on_read_error(int rv) {
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn, &ccerr);
      CloseInfo info;
      info.kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                      ? CloseInfo::kPeerApplication
                      : CloseInfo::kPeerTransport;
      info.code = ccerr.error_code;
      info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      mark_closed(std::move(info));
      return;
    }
    if (rv == NGTCP2_ERR_CLOSING) return;
    if (rv == NGTCP2_ERR_DROP_CONN) {
      mark_closed(CloseInfo{CloseInfo::kError, 0, "connection dropped"});
      return;
    }
    fail(rv);
  }
  void flush();
  void arm_timer();
  void on_timer();
};

// ---------------------------------------------------------------------------
// Relay clients: one TCP connection per relay, re-dialed while it is wanted.

struct RelayClient : std::enable_shared_from_this<RelayClient> {
  QuicEndpoint::Impl* ep;
  std::string url;
  tcp::socket sock;
  bool up = false;
  bool stopped = false;
  std::deque<std::vector<uint8_t>> queue;
  bool writing = false;
  asio::steady_timer backoff;

  RelayClient(QuicEndpoint::Impl* e, std::string u)
      : ep(e), url(std::move(u)), sock(e->ex), backoff(e->ex) {}

  void stop() {
    stopped = true;
    up = false;
    boost::system::error_code ec;
    sock.close(ec);
    backoff.cancel();
    queue.clear();
  }

  void send(const EndpointId& dst, const uint8_t* data, size_t len) {
    if (stopped || len > 0xffff || queue.size() >= 4096) return;
    std::vector<uint8_t> f(kRelayFrameHeader + len);
    f[0] = static_cast<uint8_t>(len >> 8);
    f[1] = static_cast<uint8_t>(len);
    std::memcpy(f.data() + 2, dst.data(), 32);
    std::memcpy(f.data() + kRelayFrameHeader, data, len);
    queue.push_back(std::move(f));
    if (up && !writing) start_write();
  }

  void start_write() {
    writing = true;
    asio::co_spawn(ep->ex, write_loop(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<RelayClient> self) {
    while (self->up && !self->queue.empty()) {
      auto f = std::move(self->queue.front());
      self->queue.pop_front();
      auto [ec, n] = co_await asio::async_write(self->sock, asio::buffer(f),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) {
        boost::system::error_code ig;
        self->sock.close(ig);
        break;
      }
    }
    self->writing = false;
  }

  // One session: dial, upgrade, prove the id, then read frames until the
  // connection ends; the error says why it ended.
  asio::awaitable<std::string> session() {
    std::string host;
    uint16_t port = 0;
    if (!split_http_url(url, host, port)) co_return "relay URL is not http://host:port";
    tcp::resolver resolver(ep->ex);
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                          asio::as_tuple(asio::use_awaitable));
    if (stopped) co_return "stopped";  // the endpoint may be gone
    if (rec) co_return "resolve relay: " + rec.message();
    sock = tcp::socket(ep->ex);
    auto [cec, ep_] =
        co_await asio::async_connect(sock, results, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return "connect relay: " + cec.message();
    sock.set_option(tcp::no_delay(true));
    std::string head = "GET /quorvane-relay HTTP/1.1\r\nHost: " + host + ":" +
                       std::to_string(port) + "\r\nUpgrade: " + std::string(kRelayUpgrade) +
                       "\r\nConnection: Upgrade\r\n\r\n";
    auto [wec, wn] =
        co_await asio::async_write(sock, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return "relay upgrade: " + wec.message();
    asio::streambuf sb(kRelayHeadLimit + 64);
    auto [hec, hn] =
        co_await asio::async_read_until(sock, sb, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (hec) co_return "relay upgrade answer: " + hec.message();
    std::string answer(asio::buffers_begin(sb.data()), asio::buffers_begin(sb.data()) + hn);
    sb.consume(hn);
    if (answer.rfind("HTTP/1.1 101", 0) != 0) co_return "relay refused the upgrade";
    std::array<uint8_t, 32> challenge{};
    size_t have = std::min(sb.size(), challenge.size());
    asio::buffer_copy(asio::buffer(challenge), sb.data(), have);
    sb.consume(have);
    if (have < challenge.size()) {
      auto [rec2, rn] = co_await asio::async_read(
          sock, asio::buffer(challenge.data() + have, challenge.size() - have),
          asio::as_tuple(asio::use_awaitable));
      if (rec2) co_return "relay challenge: " + rec2.message();
    }
    auto sig = crypto::sign_ed25519(ep->seed, relay_auth_message(challenge));
    std::array<uint8_t, 96> proof{};
    std::memcpy(proof.data(), ep->id.data(), 32);
    std::memcpy(proof.data() + 32, sig.data(), 64);
    auto [pec, pn] =
        co_await asio::async_write(sock, asio::buffer(proof), asio::as_tuple(asio::use_awaitable));
    if (pec) co_return "relay proof: " + pec.message();
    uint8_t status = 0xff;
    if (sb.size() > 0) {
      asio::buffer_copy(asio::buffer(&status, 1), sb.data(), 1);
      sb.consume(1);
    } else {
      auto [sec, sn] = co_await asio::async_read(sock, asio::buffer(&status, 1),
                                                 asio::as_tuple(asio::use_awaitable));
      if (sec) co_return "relay status: " + sec.message();
    }
    if (stopped) co_return "stopped";
    if (status != 0) co_return std::string(relay_status_text(status));
    up = true;
    ep->relay_sig.wake_all();
    if (!queue.empty() && !writing) start_write();
    std::vector<uint8_t> frame(kRelayFrameHeader + 0xffff);
    std::vector<std::shared_ptr<QuicConn>> touched;
    for (;;) {
      auto [ec1, n1] = co_await asio::async_read(
          sock, asio::buffer(frame.data(), kRelayFrameHeader), asio::as_tuple(asio::use_awaitable));
      if (ec1) break;
      size_t len = (size_t{frame[0]} << 8) | frame[1];
      auto [ec2, n2] =
          co_await asio::async_read(sock, asio::buffer(frame.data() + kRelayFrameHeader, len),
                                    asio::as_tuple(asio::use_awaitable));
      if (ec2) break;
      if (stopped || ep->closed) break;
      OutRoute from;
      from.relay = true;
      from.relay_url = url;
      std::memcpy(from.relay_peer.data(), frame.data() + 2, 32);
      touched.clear();
      ep->handle_datagram(frame.data() + kRelayFrameHeader, len, from, touched);
      for (auto& c : touched) c->impl().flush();
    }
    up = false;
    co_return "relay connection ended";
  }

  static asio::awaitable<void> run(std::shared_ptr<RelayClient> self) {
    while (!self->stopped && !self->ep->closed) {
      std::string why = co_await self->session();
      self->up = false;
      if (self->stopped || self->ep->closed) break;
      node_log().debug("relay connection down — retrying relay={} error={}", self->url, why);
      self->backoff.expires_after(std::chrono::seconds(1));
      auto [ec] = co_await self->backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
  }
};

// ---------------------------------------------------------------------------
// ngtcp2 callbacks

namespace {

QuicConn::Impl& cimpl(void* user) { return *static_cast<QuicConn::Impl*>(user); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicConn::Impl*>(ref->user_data)->conn;
}

int get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
  auto& c = cimpl(user);
  crypto::fill_random_bytes(std::span<uint8_t>(cid->data, cidlen));
  cid->datalen = cidlen;
  crypto::fill_random_bytes(std::span<uint8_t>(token, NGTCP2_STATELESS_RESET_TOKENLEN));
  auto key = cid_key(cid->data, cidlen);
  if (auto s = c.self.lock()) {
    c.ep->register_cid(key, s);
    c.cids.push_back(key);
  }
  return 0;
}

int remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto& c = cimpl(user);
  auto key = cid_key(cid->data, cid->datalen);
  c.ep->by_cid.erase(key);
  std::erase(c.cids, key);
  return 0;
}

int handshake_completed(ngtcp2_conn*, void* user) {
  auto& c = cimpl(user);
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c.tls, &proto) != 0 ||
      std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != c.alpn) {
    c.verify_error = "peer did not agree on the application protocol";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (c.out.relay && c.server && c.remote != c.out.relay_peer) {
    c.verify_error = "relayed peer's endpoint id differs from its relay identity";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c.handshake_done = true;
  c.wake();
  return 0;
}

int recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data,
                     size_t len, void* user, void*) {
  auto& c = cimpl(user);
  auto& s = c.ins[sid];
  ngtcp2_conn_extend_max_offset(conn, len);
  if (!s.overflow) {
    if (s.buf.size() + len > kMaxStreamBytes) {
      s.overflow = true;
      s.buf.clear();
      s.buf.shrink_to_fit();
      ngtcp2_conn_shutdown_stream_read(conn, sid, 1);
    } else {
      if (s.buf.capacity() < s.buf.size() + len) {
        s.buf.reserve(std::min(kMaxStreamBytes, std::max<size_t>(s.buf.size() * 4, 256u << 10)));
      }
      s.buf.insert(s.buf.end(), data, data + len);
    }
  }
  if (s.accepted) {
    ngtcp2_conn_extend_max_stream_offset(conn, sid, len);
  } else {
    s.pending_credit += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin = true;
  c.sig.wake_all();
  return 0;
}

int stream_open(ngtcp2_conn*, int64_t sid, void* user) {
  auto& c = cimpl(user);
  if (ngtcp2_is_bidi_stream(sid)) return 0;
  c.ins.try_emplace(sid);
  c.ready.push_back(sid);
  c.sig.wake_all();
  return 0;
}

int stream_close(ngtcp2_conn*, uint32_t, int64_t sid, uint64_t, void* user, void*) {
  auto& c = cimpl(user);
  if (auto it = c.sends.find(sid); it != c.sends.end()) it->second.done = true;
  c.sig.wake_all();
  return 0;
}

int stream_reset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t, void* user, void*) {
  auto& c = cimpl(user);
  if (auto it = c.ins.find(sid); it != c.ins.end()) it->second.reset = true;
  c.sig.wake_all();
  return 0;
}

int stream_stop_sending(ngtcp2_conn*, int64_t sid, uint64_t, void* user, void*) {
  auto& c = cimpl(user);
  if (auto it = c.sends.find(sid); it != c.sends.end()) it->second.done = true;
  c.sig.wake_all();
  return 0;
}

int wake_cb(ngtcp2_conn*, uint64_t, void* user) {
  cimpl(user).sig.wake_all();
  return 0;
}
int wake_stream_cb(ngtcp2_conn*, int64_t, uint64_t, void* user, void*) {
  cimpl(user).sig.wake_all();
  return 0;
}

int verify_peer(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  auto& c = *static_cast<QuicConn::Impl*>(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (!certs || n == 0) {
    c.verify_error = "peer presented no endpoint certificate";
    return -1;
  }
  gnutls_pubkey_t pk = nullptr;
  gnutls_pubkey_init(&pk);
  int rv = gnutls_pubkey_import_x509_raw(pk, &certs[0], GNUTLS_X509_FMT_DER, 0);
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  gnutls_datum_t x{}, y{};
  if (rv == 0) rv = gnutls_pubkey_export_ecc_raw2(pk, &curve, &x, &y, 0);
  gnutls_pubkey_deinit(pk);
  bool ok = rv == 0 && curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32;
  EndpointId id{};
  if (ok) std::memcpy(id.data(), x.data, 32);
  gnutls_free(x.data);
  gnutls_free(y.data);
  if (!ok) {
    c.verify_error = "peer's endpoint certificate is not an Ed25519 key";
    return -1;
  }
  if (c.expected && *c.expected != id) {
    c.verify_error = "peer proved a different endpoint id than the one dialed";
    return -1;
  }
  c.remote = id;
  return 0;
}

constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";

}  // namespace

void QuicConn::Impl::arm_timer() {
  if (closed || !conn) return;
  auto exp = ngtcp2_conn_get_expiry(conn);
  if (timer_pending && exp == timer_expiry) return;  // already set for that instant
  auto now = now_ts();
  auto wait = exp > now ? std::chrono::nanoseconds(exp - now) : std::chrono::nanoseconds(0);
  if (wait > std::chrono::hours(1)) wait = std::chrono::hours(1);
  timer.expires_after(wait);
  timer_pending = true;
  timer_expiry = exp;
  std::weak_ptr<QuicConn> w = self;
  timer.async_wait([w](boost::system::error_code ec) {
    if (ec) return;
    if (auto s = w.lock()) {
      s->impl().timer_pending = false;
      s->impl().on_timer();
    }
  });
}

void QuicConn::Impl::on_timer() {
  if (closed) return;
  int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      mark_closed(CloseInfo{CloseInfo::kIdle, 0, {}});
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      handshake_error = "handshake timed out";
      mark_closed(CloseInfo{CloseInfo::kError, 0, "handshake timed out"});
    } else {
      fail(rv);
    }
    return;
  }
  flush();
}

void QuicConn::Impl::flush() {
  if (closed || !conn) return;
  if (ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return;
  std::array<uint8_t, kMaxUdpPayload> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto ts = now_ts();
  size_t max_pkts = std::clamp<size_t>(ngtcp2_conn_get_send_quantum(conn) / kMaxUdpPayload, 1, 256);
  std::vector<int64_t> blocked;
  size_t pkts = 0;
  while (pkts < max_pkts) {
    SendStream* s = nullptr;
    int64_t sid = -1;
    for (auto& [id, st] : sends) {
      if (st.fin_sent || std::find(blocked.begin(), blocked.end(), id) != blocked.end()) continue;
      s = &st;
      sid = id;
      break;
    }
    ngtcp2_vec v{};
    size_t vcnt = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (s) {
      v.base = const_cast<uint8_t*>(s->data->data()) + s->sent;
      v.len = s->data->size() - s->sent;
      vcnt = v.len ? 1 : 0;
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE | NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize datalen = -1;
    auto nw = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), buf.size(), &datalen,
                                        flags, sid, &v, vcnt, ts);
    if (s && datalen >= 0) {
      s->sent += static_cast<size_t>(datalen);
      if (s->sent == s->data->size()) s->fin_sent = true;
    }
    if (nw < 0) {
      if (nw == NGTCP2_ERR_WRITE_MORE) continue;
      if (nw == NGTCP2_ERR_STREAM_DATA_BLOCKED || nw == NGTCP2_ERR_STREAM_SHUT_WR ||
          nw == NGTCP2_ERR_STREAM_NOT_FOUND) {
        blocked.push_back(sid);
        if (nw != NGTCP2_ERR_STREAM_DATA_BLOCKED && s) s->fin_sent = true;
        continue;
      }
      fail(static_cast<int>(nw));
      return;
    }
    if (nw == 0) break;
    ep->send_datagram(out, buf.data(), static_cast<size_t>(nw));
    ++pkts;
  }
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  if (pkts == max_pkts && !flush_posted) {
    // More may be ready: write it after whatever else is queued runs.
    flush_posted = true;
    std::weak_ptr<QuicConn> w = self;
    asio::post(timer.get_executor(), [w] {
      if (auto s = w.lock()) {
        s->impl().flush_posted = false;
        s->impl().flush();
      }
    });
  }
  arm_timer();
}

void QuicEndpoint::Impl::unregister_conn(QuicConn::Impl& c) {
  for (auto& k : c.cids) by_cid.erase(k);
  c.cids.clear();
}

void QuicEndpoint::Impl::send_datagram(const OutRoute& out, const uint8_t* data, size_t len) {
  if (closed) return;
  if (out.relay) {
    auto it = relay_clients.find(out.relay_url);
    if (it != relay_clients.end()) it->second->send(out.relay_peer, data, len);
    return;
  }
  boost::system::error_code ec;
  sock.send_to(asio::buffer(data, len), out.udp, 0, ec);  // a full buffer drops the datagram
}

std::shared_ptr<RelayClient> QuicEndpoint::Impl::ensure_relay(const std::string& url) {
  auto it = relay_clients.find(url);
  if (it != relay_clients.end()) return it->second;
  auto rc = std::make_shared<RelayClient>(this, url);
  relay_clients[url] = rc;
  asio::co_spawn(ex, RelayClient::run(rc), asio::detached);
  return rc;
}

namespace {

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_cid;
  cb.remove_connection_id = remove_cid;
  cb.handshake_completed = handshake_completed;
  cb.recv_stream_data = recv_stream_data;
  cb.stream_open = stream_open;
  cb.stream_close = stream_close;
  cb.stream_reset = stream_reset;
  cb.stream_stop_sending = stream_stop_sending;
  cb.extend_max_local_streams_uni = wake_cb;
  cb.extend_max_stream_data = wake_stream_cb;
  return cb;
}

void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.max_tx_udp_payload_size = kMaxUdpPayload;
  s.handshake_timeout =
      static_cast<ngtcp2_duration>(std::chrono::nanoseconds(kHandshakeTimeout).count());
  s.max_window = 2 * kConnWindow;
  s.max_stream_window = 8 * kStreamWindow;
  ngtcp2_transport_params_default(&p);
  // The peer may open no stream before allow_streams(): an accepted
  // connection is admitted first, so nothing is acknowledged to a peer
  // that is about to be refused.
  p.initial_max_streams_uni = 0;
  p.initial_max_streams_bidi = 0;
  p.initial_max_stream_data_uni = kStreamWindow;
  p.initial_max_data = kConnWindow;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(kIdleTimeout).count());
  p.disable_active_migration = 1;
}

}  // namespace

namespace {

// Creates the TLS session of a connection; false on failure.
bool make_tls(QuicConn::Impl& c, gnutls_certificate_credentials_t cred) {
  unsigned flags = c.server ? GNUTLS_SERVER : GNUTLS_CLIENT;
  if (gnutls_init(&c.tls, flags | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return false;
  int rv = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                    : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (rv != 0) return false;
  if (gnutls_priority_set_direct(c.tls, kPriority, nullptr) != 0) return false;
  if (gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cred) != 0) return false;
  if (c.server) gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(c.tls, verify_peer);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(c.alpn.data()),
                       static_cast<unsigned>(c.alpn.size())};
  if (gnutls_alpn_set_protocols(c.tls, &proto, 1, GNUTLS_ALPN_MANDATORY) != 0) return false;
  c.ref.get_conn = get_conn;
  c.ref.user_data = &c;
  gnutls_session_set_ptr(c.tls, &c.ref);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return true;
}

void set_remote(QuicConn::Impl& c, const OutRoute& r) {
  c.out = r;
  if (r.relay) {
    auto a = relay_sockaddr(r.relay_url, r.relay_peer);
    std::memcpy(&c.remote_sa, &a, sizeof a);
    c.remote_salen = sizeof a;
  } else {
    std::memcpy(&c.remote_sa, r.udp.data(), r.udp.size());
    c.remote_salen = static_cast<socklen_t>(r.udp.size());
  }
}

}  // namespace

void QuicEndpoint::Impl::handle_datagram(const uint8_t* data, size_t len, const OutRoute& from,
                                         std::vector<std::shared_ptr<QuicConn>>& touched) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv != 0) return;
  std::shared_ptr<QuicConn> conn;
  if (auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
    conn = it->second;
  } else {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    auto impl = std::make_unique<QuicConn::Impl>(ex);
    impl->ep = this;
    impl->ep_keep = self.lock();
    impl->server = true;
    impl->alpn = config.alpn;
    set_remote(*impl, from);
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    fill_settings(s, p);
    s.token = hd.token;
    p.original_dcid = hd.dcid;
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    crypto::fill_random_bytes(std::span<uint8_t>(scid.data, scid.datalen));
    auto cb = make_callbacks(true);
    auto path = impl->path();
    if (ngtcp2_conn_server_new(&impl->conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p,
                               nullptr, impl.get()) != 0) {
      return;
    }
    if (!make_tls(*impl, cred)) return;
    auto* raw = impl.get();
    conn = std::make_shared<QuicConn>(std::move(impl));
    raw->self = conn;
    for (auto key : {cid_key(scid.data, scid.datalen), cid_key(hd.dcid.data, hd.dcid.datalen)}) {
      register_cid(key, conn);
      raw->cids.push_back(key);
    }
    incoming.push_back(conn);
    incoming_sig.wake_all();
  }
  auto& c = conn->impl();
  if (c.closed) return;
  auto path = c.path();
  ngtcp2_pkt_info pi{};
  rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, data, len, now_ts());
  if (rv != 0) {
    c.on_read_error(rv);
    return;
  }
  if (std::find(touched.begin(), touched.end(), conn) == touched.end()) touched.push_back(conn);
}

asio::awaitable<void> QuicEndpoint::Impl::read_loop() {
  auto keep = self.lock();  // the endpoint lives until close() ends this loop
  std::vector<uint8_t> buf(65536);
  std::vector<std::shared_ptr<QuicConn>> touched;
  while (!closed) {
    udp::endpoint from;
    auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from,
                                                    asio::as_tuple(asio::use_awaitable));
    if (closed) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      continue;
    }
    touched.clear();
    OutRoute r;
    r.udp = from;
    handle_datagram(buf.data(), n, r, touched);
    // Take whatever else is queued before writing answers.
    for (int i = 0; i < 256 && !closed; ++i) {
      boost::system::error_code rec;
      size_t m = sock.receive_from(asio::buffer(buf), from, 0, rec);
      if (rec) break;
      r.udp = from;
      handle_datagram(buf.data(), m, r, touched);
    }
    for (auto& c : touched) c->impl().flush();
  }
}

// ---------------------------------------------------------------------------

QuicConn::QuicConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QuicConn::~QuicConn() = default;

asio::awaitable<std::expected<void, std::string>> QuicConn::handshake() {
  auto keep = shared_from_this();
  for (;;) {
    uint64_t seen = impl_->sig.arm();
    if (impl_->handshake_done) co_return std::expected<void, std::string>{};
    if (impl_->handshake_error) co_return std::unexpected(*impl_->handshake_error);
    if (impl_->closed) co_return std::unexpected("handshake failed: " + impl_->closed->text());
    co_await impl_->sig.wait(seen);
  }
}

EndpointId QuicConn::remote_id() const { return impl_->remote; }

bool QuicConn::via_relay() const { return impl_->out.relay; }

PeerPathSample QuicConn::path_sample() const {
  PeerPathSample s;
  s.kind = impl_->out.relay ? PeerPathKind::kRelay : PeerPathKind::kDirect;
  if (impl_->conn && !impl_->closed) {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(impl_->conn, &st);
    uint64_t us = st.smoothed_rtt / 1000;
    s.rtt_us = static_cast<uint32_t>(std::min<uint64_t>(us, 0xffffffffu));
  }
  return s;
}

asio::awaitable<std::expected<void, std::string>> QuicConn::send_uni(Bytes data) {
  auto keep = shared_from_this();
  auto& c = *impl_;
  int64_t sid = -1;
  for (;;) {
    uint64_t seen = c.sig.arm();
    if (c.closed) co_return std::unexpected("opening the stream: " + c.closed->text());
    int rv = ngtcp2_conn_open_uni_stream(c.conn, &sid, nullptr);
    if (rv == 0) break;
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return std::unexpected("opening the stream: " + liberr_text(rv));
    }
    co_await c.sig.wait(seen);
  }
  c.sends[sid] = SendStream{std::move(data)};
  c.flush();
  for (;;) {
    uint64_t seen = c.sig.arm();
    auto it = c.sends.find(sid);
    if (it != c.sends.end() && it->second.done) {
      c.sends.erase(it);
      co_return std::expected<void, std::string>{};
    }
    if (c.closed) {
      c.sends.erase(sid);
      co_return std::unexpected("waiting for stream completion: " + c.closed->text());
    }
    if (it != c.sends.end() && !it->second.fin_sent) c.flush();
    co_await c.sig.wait(seen);
  }
}

asio::awaitable<std::expected<int64_t, CloseInfo>> QuicConn::accept_uni() {
  auto keep = shared_from_this();
  auto& c = *impl_;
  for (;;) {
    uint64_t seen = c.sig.arm();
    if (!c.ready.empty()) {
      int64_t sid = c.ready.front();
      c.ready.pop_front();
      auto& s = c.ins[sid];
      s.accepted = true;
      if (s.pending_credit && !c.closed) {
        ngtcp2_conn_extend_max_stream_offset(c.conn, sid, s.pending_credit);
        s.pending_credit = 0;
        c.flush();
      }
      co_return sid;
    }
    if (c.closed) co_return std::unexpected(*c.closed);
    co_await c.sig.wait(seen);
  }
}

asio::awaitable<std::expected<std::vector<uint8_t>, ReadError>> QuicConn::read_all(int64_t sid,
                                                                                   size_t max) {
  auto keep = shared_from_this();
  auto& c = *impl_;
  auto finish = [&] {
    c.ins.erase(sid);
    if (!c.closed) {
      ngtcp2_conn_extend_max_streams_uni(c.conn, 1);
      c.flush();
    }
  };
  for (;;) {
    uint64_t seen = c.sig.arm();
    auto& s = c.ins[sid];
    if (s.overflow || s.buf.size() > max) {
      if (!s.overflow && !c.closed) ngtcp2_conn_shutdown_stream_read(c.conn, sid, 1);
      finish();
      co_return std::unexpected(ReadError{"stream longer than " + std::to_string(max) + " bytes"});
    }
    if (s.reset) {
      finish();
      co_return std::unexpected(ReadError{"stream reset by peer"});
    }
    if (s.fin) {
      auto out = std::move(s.buf);
      finish();
      co_return out;
    }
    if (c.closed) {
      finish();
      co_return std::unexpected(ReadError{"connection lost: " + c.closed->text()});
    }
    co_await c.sig.wait(seen);
  }
}

void QuicConn::close(uint64_t code, std::string_view reason) {
  auto& c = *impl_;
  if (c.closed) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  c.write_close(ccerr);
  c.mark_closed(CloseInfo{CloseInfo::kLocal, code, std::string(reason)});
}

asio::awaitable<void> QuicConn::wait_closed() {
  auto keep = shared_from_this();
  for (;;) {
    uint64_t seen = impl_->sig.arm();
    if (impl_->closed) co_return;
    co_await impl_->sig.wait(seen);
  }
}

void QuicConn::allow_streams() {
  auto& c = *impl_;
  if (c.closed || c.streams_allowed) return;
  c.streams_allowed = true;
  ngtcp2_conn_extend_max_streams_uni(c.conn, kMaxRemoteUni);
  c.flush();
}

std::optional<CloseInfo> QuicConn::close_info() const { return impl_->closed; }

// ---------------------------------------------------------------------------

namespace {

// A self-signed certificate over the endpoint key: the TLS handshake proves
// possession of the key, the certificate only carries it.
std::expected<gnutls_certificate_credentials_t, std::string> make_credentials(
    const std::array<uint8_t, 32>& seed, const EndpointId& pub) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  auto fail =
      [&](std::string what) -> std::expected<gnutls_certificate_credentials_t, std::string> {
    if (key) gnutls_x509_privkey_deinit(key);
    if (crt) gnutls_x509_crt_deinit(crt);
    if (cred) gnutls_certificate_free_credentials(cred);
    return std::unexpected("endpoint identity: " + what);
  };
  gnutls_datum_t x{const_cast<unsigned char*>(pub.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(seed.data()), 32};
  if (gnutls_x509_privkey_init(&key) != 0 ||
      gnutls_x509_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k) != 0) {
    return fail("importing the Ed25519 key failed");
  }
  if (gnutls_x509_crt_init(&crt) != 0) return fail("certificate init failed");
  auto serial = crypto::random_bytes<8>();
  serial[0] &= 0x7f;
  time_t now = time(nullptr);
  if (gnutls_x509_crt_set_version(crt, 3) != 0 ||
      gnutls_x509_crt_set_serial(crt, serial.data(), serial.size()) != 0 ||
      gnutls_x509_crt_set_activation_time(crt, now - 3600) != 0 ||
      gnutls_x509_crt_set_expiration_time(crt, now + 10 * 365 * 86400) != 0 ||
      gnutls_x509_crt_set_dn(crt, "CN=quorvane-peer", nullptr) != 0 ||
      gnutls_x509_crt_set_key(crt, key) != 0 ||
      gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA512, 0) != 0) {
    return fail("self-signing the certificate failed");
  }
  if (gnutls_certificate_allocate_credentials(&cred) != 0 ||
      gnutls_certificate_set_x509_key(cred, &crt, 1, key) != 0) {
    return fail("installing the certificate failed");
  }
  gnutls_x509_privkey_deinit(key);
  gnutls_x509_crt_deinit(crt);
  return cred;
}

}  // namespace

std::expected<std::shared_ptr<QuicEndpoint>, std::string> QuicEndpoint::bind(
    asio::any_io_executor ex, EndpointConfig config) {
  auto addr = parse_socket_addr(config.bind);
  if (!addr) return std::unexpected("bind address \"" + config.bind + "\" is not ip:port");
  auto impl = std::make_unique<Impl>(ex, config);
  impl->seed = config.secret_seed ? *config.secret_seed : crypto::random_bytes<32>();
  impl->id = crypto::ed25519_public(impl->seed);
  auto cred = make_credentials(impl->seed, impl->id);
  if (!cred) return std::unexpected(cred.error());
  impl->cred = *cred;
  boost::system::error_code ec;
  impl->sock.open(addr->protocol(), ec);
  if (!ec) impl->sock.bind(*addr, ec);
  if (ec) return std::unexpected("binding " + config.bind + ": " + ec.message());
  impl->sock.non_blocking(true, ec);
  impl->sock.set_option(asio::socket_base::send_buffer_size(8 << 20), ec);
  impl->sock.set_option(asio::socket_base::receive_buffer_size(8 << 20), ec);
  impl->local = impl->sock.local_endpoint(ec);
  std::memcpy(&impl->local_sa, impl->local.data(), impl->local.size());
  impl->local_salen = static_cast<socklen_t>(impl->local.size());
  auto ep = std::make_shared<QuicEndpoint>(std::move(impl));
  ep->impl_->self = ep;
  asio::co_spawn(ex, ep->impl_->read_loop(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      node_log().error("peer endpoint reader failed error={}", x.what());
    }
  });
  return ep;
}

QuicEndpoint::QuicEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QuicEndpoint::~QuicEndpoint() {
  impl_->closed = true;
  for (auto& [u, rc] : impl_->relay_clients) rc->stop();
  for (auto& [k, c] : impl_->by_cid) c->impl().timer.cancel();
  boost::system::error_code ec;
  impl_->sock.close(ec);
}

asio::any_io_executor QuicEndpoint::executor() const { return impl_->ex; }
const EndpointId& QuicEndpoint::id() const { return impl_->id; }
const std::array<uint8_t, 32>& QuicEndpoint::secret_seed() const { return impl_->seed; }
const std::string& QuicEndpoint::alpn() const { return impl_->config.alpn; }
uint16_t QuicEndpoint::port() const { return impl_->local.port(); }
bool QuicEndpoint::closed() const { return impl_->closed; }

std::vector<std::string> QuicEndpoint::direct_addrs() const {
  const auto& local = impl_->local;
  if (impl_->config.loopback_only || !local.address().is_unspecified()) {
    return {endpoint_text(local)};
  }
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (auto* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
      auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      asio::ip::address_v4 v4(ntohl(in->sin_addr.s_addr));
      if (v4.is_loopback()) continue;
      out.push_back(endpoint_text(udp::endpoint(v4, local.port())));
    }
    freeifaddrs(list);
  }
  if (out.empty())
    out.push_back(endpoint_text(udp::endpoint(asio::ip::address_v4::loopback(), local.port())));
  return out;
}

std::optional<std::string> QuicEndpoint::home_relay() const {
  if (impl_->relay_set.empty()) return std::nullopt;
  return impl_->relay_set.front();
}

void QuicEndpoint::add_relay(const std::string& url) {
  if (impl_->closed) return;
  if (std::find(impl_->relay_set.begin(), impl_->relay_set.end(), url) != impl_->relay_set.end())
    return;
  impl_->relay_set.push_back(url);
  impl_->ensure_relay(url);
}

void QuicEndpoint::remove_relay(const std::string& url) {
  std::erase(impl_->relay_set, url);
  if (auto it = impl_->relay_clients.find(url); it != impl_->relay_clients.end()) {
    it->second->stop();
    impl_->relay_clients.erase(it);
  }
}

std::vector<std::string> QuicEndpoint::relays() const { return impl_->relay_set; }

asio::awaitable<bool> QuicEndpoint::wait_online(std::chrono::milliseconds limit) {
  auto keep = shared_from_this();
  auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer t(impl_->ex);
  for (;;) {
    uint64_t seen = impl_->relay_sig.arm();
    auto home = home_relay();
    if (!home) co_return true;
    if (auto it = impl_->relay_clients.find(*home);
        it != impl_->relay_clients.end() && it->second->up) {
      co_return true;
    }
    if (std::chrono::steady_clock::now() >= deadline || impl_->closed) co_return false;
    t.expires_at(deadline);
    co_await (impl_->relay_sig.wait(seen) || t.async_wait(asio::use_awaitable));
  }
}

asio::awaitable<std::expected<std::shared_ptr<QuicConn>, std::string>> QuicEndpoint::connect(
    EndpointAddr addr, std::string alpn) {
  using Result = std::expected<std::shared_ptr<QuicConn>, std::string>;
  auto keep = shared_from_this();
  auto& ep = *impl_;
  if (ep.closed) co_return std::unexpected(std::string("endpoint closed"));
  std::vector<std::shared_ptr<QuicConn>> attempts;
  std::shared_ptr<QuicConn> winner;
  struct Guard {
    std::vector<std::shared_ptr<QuicConn>>& a;
    std::shared_ptr<QuicConn>& w;
    ~Guard() {
      for (auto& c : a) {
        if (c != w) c->close(0, "superseded");
      }
    }
  } guard{attempts, winner};

  auto start = [&](const OutRoute& r) -> std::optional<std::string> {
    auto impl = std::make_unique<QuicConn::Impl>(ep.ex);
    impl->ep = &ep;
    impl->ep_keep = keep;
    impl->server = false;
    impl->alpn = alpn;
    impl->expected = addr.id;
    set_remote(*impl, r);
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    fill_settings(s, p);
    ngtcp2_cid dcid, scid;
    dcid.datalen = kCidLen;
    scid.datalen = kCidLen;
    crypto::fill_random_bytes(std::span<uint8_t>(dcid.data, dcid.datalen));
    crypto::fill_random_bytes(std::span<uint8_t>(scid.data, scid.datalen));
    auto cb = make_callbacks(false);
    auto path = impl->path();
    if (int rv = ngtcp2_conn_client_new(&impl->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                        &s, &p, nullptr, impl.get());
        rv != 0) {
      return "creating the connection: " + liberr_text(rv);
    }
    if (!make_tls(*impl, ep.cred)) return std::string("creating the TLS session failed");
    auto* raw = impl.get();
    auto conn = std::make_shared<QuicConn>(std::move(impl));
    raw->self = conn;
    auto key = cid_key(scid.data, scid.datalen);
    ep.register_cid(key, conn);
    raw->cids.push_back(key);
    attempts.push_back(conn);
    raw->flush();
    return std::nullopt;
  };

  std::string last_error;
  for (const auto& d : addr.direct) {
    auto a = parse_socket_addr(d);
    if (!a) co_return std::unexpected("direct address \"" + d + "\" is not ip:port");
    OutRoute r;
    r.udp = *a;
    if (auto e = start(r)) last_error = *e;
  }
  std::optional<std::string> relay = addr.relay_url;
  if (!relay) relay = home_relay();
  bool relay_started = false;
  auto relay_at = std::chrono::steady_clock::now() +
                  (attempts.empty() ? std::chrono::seconds(0) : kRelayFallbackDelay);
  asio::steady_timer t(ep.ex);
  for (;;) {
    uint64_t seen = ep.handshake_sig.arm();
    bool pending = false;
    for (auto& c : attempts) {
      auto& ci = c->impl();
      if (ci.handshake_done && !ci.closed) {
        winner = c;
        co_return Result(c);
      }
      if (ci.handshake_error) {
        last_error = *ci.handshake_error;
      } else if (!ci.closed) {
        pending = true;
      }
    }
    if (ep.closed) co_return std::unexpected(std::string("endpoint closed"));
    bool relay_due = relay && !relay_started;
    if (relay_due && (std::chrono::steady_clock::now() >= relay_at || !pending)) {
      relay_started = true;
      ep.ensure_relay(*relay);
      OutRoute r;
      r.relay = true;
      r.relay_url = *relay;
      r.relay_peer = addr.id;
      if (auto e = start(r)) last_error = *e;
      continue;
    }
    if (!pending) {
      if (last_error.empty()) last_error = "peer has no address to dial";
      co_return std::unexpected(last_error);
    }
    t.expires_at(relay_due ? relay_at : std::chrono::steady_clock::now() + std::chrono::hours(1));
    co_await (ep.handshake_sig.wait(seen) || t.async_wait(asio::use_awaitable));
  }
}

asio::awaitable<std::shared_ptr<QuicConn>> QuicEndpoint::accept() {
  auto keep = shared_from_this();
  for (;;) {
    uint64_t seen = impl_->incoming_sig.arm();
    if (impl_->closed) co_return nullptr;
    if (!impl_->incoming.empty()) {
      auto c = std::move(impl_->incoming.front());
      impl_->incoming.pop_front();
      co_return c;
    }
    co_await impl_->incoming_sig.wait(seen);
  }
}

asio::awaitable<void> QuicEndpoint::close() {
  auto keep = shared_from_this();
  if (impl_->closed) co_return;
  std::vector<std::shared_ptr<QuicConn>> conns;
  for (auto& [k, c] : impl_->by_cid) {
    if (std::find(conns.begin(), conns.end(), c) == conns.end()) conns.push_back(c);
  }
  for (auto& c : impl_->incoming) {
    if (std::find(conns.begin(), conns.end(), c) == conns.end()) conns.push_back(c);
  }
  for (auto& c : conns) c->close(0, "endpoint closed");
  impl_->closed = true;
  impl_->incoming.clear();
  for (auto& [u, rc] : impl_->relay_clients) rc->stop();
  impl_->relay_clients.clear();
  boost::system::error_code ec;
  impl_->sock.close(ec);
  impl_->incoming_sig.wake_all();
  impl_->handshake_sig.wake_all();
  impl_->relay_sig.wake_all();
  co_return;
}

}  // namespace quorvane::node::peer

#include "node/peer/relay_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>

#include "crypto/ed25519.h"
#include "crypto/random_bytes.h"
#include "node/peer/relay_protocol.h"
#include "node/transport/node_log.h"

namespace quorvane::node::peer {

using asio::ip::tcp;

namespace {
auto tup() { return asio::as_tuple(asio::use_awaitable); }
}  // namespace

struct RelayClientConn : std::enable_shared_from_this<RelayClientConn> {
  tcp::socket sock;
  EndpointId id{};
  std::deque<std::vector<uint8_t>> out;
  bool writing = false;
  bool dead = false;
  // Token bucket of the client's sending rate.
  double tokens = 0;
  std::chrono::steady_clock::time_point refill = std::chrono::steady_clock::now();
  explicit RelayClientConn(tcp::socket s) : sock(std::move(s)) {}
};

struct PeerRelayServer::Server : std::enable_shared_from_this<PeerRelayServer::Server> {
  asio::any_io_executor ex;
  PeerRelayServerOptions options;
  std::shared_ptr<RelayAdmission> admission;
  tcp::acceptor acceptor;
  std::map<EndpointId, std::shared_ptr<RelayClientConn>> clients;
  size_t sessions = 0;  // connected or proving
  uint64_t refused = 0;
  bool stopped = false;
  // Refusals are counted always and warned about at most every 10 s per kind.
  std::map<uint8_t, std::chrono::steady_clock::time_point> next_warn;

  Server(asio::any_io_executor e, PeerRelayServerOptions o, std::shared_ptr<RelayAdmission> a)
      : ex(e), options(std::move(o)), admission(std::move(a)), acceptor(e) {}

  void stop() {
    stopped = true;
    boost::system::error_code ec;
    acceptor.close(ec);
    for (auto& [id, c] : clients) {
      c->dead = true;
      c->sock.close(ec);
    }
    clients.clear();
  }

  void forward(RelayClientConn& from, const EndpointId& to, const uint8_t* data, size_t len) {
    if (auto limit = options.rate_limit_bytes()) {
      auto now = std::chrono::steady_clock::now();
      double secs = std::chrono::duration<double>(now - from.refill).count();
      from.refill = now;
      from.tokens = std::min<double>(*limit, from.tokens + secs * *limit);
      if (from.tokens < static_cast<double>(len)) return;  // over its rate: dropped
      from.tokens -= static_cast<double>(len);
    }
    auto it = clients.find(to);
    if (it == clients.end() || it->second->dead) return;
    auto& dst = *it->second;
    if (dst.out.size() >= 4096) return;
    std::vector<uint8_t> f(kRelayFrameHeader + len);
    f[0] = static_cast<uint8_t>(len >> 8);
    f[1] = static_cast<uint8_t>(len);
    std::memcpy(f.data() + 2, from.id.data(), 32);
    std::memcpy(f.data() + kRelayFrameHeader, data, len);
    dst.out.push_back(std::move(f));
    if (!dst.writing) {
      dst.writing = true;
      asio::co_spawn(ex, write_loop(it->second), asio::detached);
    }
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<RelayClientConn> c) {
    while (!c->dead && !c->out.empty()) {
      auto f = std::move(c->out.front());
      c->out.pop_front();
      auto [ec, n] = co_await asio::async_write(c->sock, asio::buffer(f), tup());
      if (ec) {
        c->dead = true;
        break;
      }
    }
    c->writing = false;
  }

  static asio::awaitable<void> serve(std::shared_ptr<Server> self, tcp::socket sock) {
    auto c = std::make_shared<RelayClientConn>(std::move(sock));
    ++self->sessions;
    struct Leave {
      Server& s;
      std::shared_ptr<RelayClientConn> c;
      ~Leave() {
        --s.sessions;
        auto it = s.clients.find(c->id);
        if (it != s.clients.end() && it->second == c) s.clients.erase(it);
        c->dead = true;
      }
    } leave{*self, c};
    asio::streambuf sb(kRelayHeadLimit);
    auto [hec, hn] = co_await asio::async_read_until(c->sock, sb, "\r\n\r\n", tup());
    if (hec) co_return;
    std::string head(asio::buffers_begin(sb.data()), asio::buffers_begin(sb.data()) + hn);
    sb.consume(hn);
    if (head.rfind("GET ", 0) != 0 || head.find(std::string(kRelayUpgrade)) == head.npos) {
      std::string no = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(c->sock, asio::buffer(no), tup());
      co_return;
    }
    auto challenge = crypto::random_bytes<32>();
    std::string yes = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: " + std::string(kRelayUpgrade) +
                      "\r\nConnection: Upgrade\r\n\r\n";
    yes.append(reinterpret_cast<const char*>(challenge.data()), challenge.size());
    auto [wec, wn] = co_await asio::async_write(c->sock, asio::buffer(yes), tup());
    if (wec) co_return;
    std::array<uint8_t, 96> proof{};
    size_t have = std::min(sb.size(), proof.size());
    asio::buffer_copy(asio::buffer(proof), sb.data(), have);
    sb.consume(have);
    if (have < proof.size()) {
      auto [pec, pn] =
          co_await asio::async_read(c->sock, asio::buffer(proof.data() + have, 96 - have), tup());
      if (pec) co_return;
    }
    std::memcpy(c->id.data(), proof.data(), 32);
    RelayStatus status = RelayStatus::kOk;
    if (!crypto::verify_ed25519(c->id, relay_auth_message(challenge),
                                std::span<const uint8_t>(proof.data() + 32, 64))) {
      status = RelayStatus::kBadProof;
    } else if (!self->admission || !self->admission->admits(c->id)) {
      status = RelayStatus::kNotAdmitted;
    } else if (self->options.max_connections &&
               self->clients.size() >= *self->options.max_connections &&
               !self->clients.contains(c->id)) {
      status = RelayStatus::kAtCapacity;
    }
    uint8_t s = static_cast<uint8_t>(status);
    auto [sec, sn] = co_await asio::async_write(c->sock, asio::buffer(&s, 1), tup());
    if (sec || status != RelayStatus::kOk) {
      if (status != RelayStatus::kOk) {
        ++self->refused;
        auto now = std::chrono::steady_clock::now();
        auto [it, fresh] = self->next_warn.try_emplace(s, now);
        if (fresh || now >= it->second) {
          it->second = now + std::chrono::seconds(10);
          node_log().warn("relay client refused error={}", relay_status_text(s));
        }
      }
      co_return;
    }
    if (auto old = self->clients.find(c->id); old != self->clients.end()) {
      boost::system::error_code ig;
      old->second->dead = true;
      old->second->sock.close(ig);
    }
    self->clients[c->id] = c;
    if (auto limit = self->options.rate_limit_bytes()) c->tokens = *limit;
    std::vector<uint8_t> frame(kRelayFrameHeader + 0xffff);
    for (;;) {
      auto [e1, n1] =
          co_await asio::async_read(c->sock, asio::buffer(frame.data(), kRelayFrameHeader), tup());
      if (e1 || c->dead) break;
      size_t len = (size_t{frame[0]} << 8) | frame[1];
      auto [e2, n2] = co_await asio::async_read(
          c->sock, asio::buffer(frame.data() + kRelayFrameHeader, len), tup());
      if (e2 || c->dead || self->stopped) break;
      EndpointId to{};
      std::memcpy(to.data(), frame.data() + 2, 32);
      self->forward(*c, to, frame.data() + kRelayFrameHeader, len);
    }
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<Server> self) {
    while (!self->stopped) {
      auto [ec, sock] = co_await self->acceptor.async_accept(tup());
      if (self->stopped) break;
      if (ec) {
        asio::steady_timer t(self->ex);
        t.expires_after(std::chrono::milliseconds(50));
        co_await t.async_wait(tup());
        continue;
      }
      boost::system::error_code ig;
      sock.set_option(tcp::no_delay(true), ig);
      asio::co_spawn(self->ex, serve(self, std::move(sock)), asio::detached);
    }
  }
};

asio::awaitable<std::expected<std::unique_ptr<PeerRelayServer>, std::string>>
PeerRelayServer::start(asio::any_io_executor ex, PeerRelayServerOptions options,
                       std::shared_ptr<RelayAdmission> admission) {
  using R = std::expected<std::unique_ptr<PeerRelayServer>, std::string>;
  auto s = std::make_shared<Server>(ex, options, std::move(admission));
  boost::system::error_code ec;
  auto colon = options.bind_addr.rfind(':');
  std::string host = options.bind_addr.substr(0, colon);
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto addr = asio::ip::make_address(host, ec);
  if (ec) co_return std::unexpected("starting the embedded relay failed: bad bind address");
  uint16_t port = static_cast<uint16_t>(std::stoul(options.bind_addr.substr(colon + 1)));
  tcp::endpoint at(addr, port);
  s->acceptor.open(at.protocol(), ec);
  if (!ec) s->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s->acceptor.bind(at, ec);
  if (!ec) s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected("starting the embedded relay failed: " + ec.message());
  asio::co_spawn(ex, Server::accept_loop(s), asio::detached);
  auto relay = std::make_unique<PeerRelayServer>(s);
  relay->capability_ = options.capability(relay->bound_addr());
  if (!relay->capability_) {
    node_log().warn("embedded relay started but no public URL could be advertised");
  } else {
    node_log().info("embedded relay started advertised={}",
                    relay->capability_->relay_url.has_value());
  }
  co_return R(std::move(relay));
}

asio::awaitable<std::expected<std::unique_ptr<PeerRelayServer>, std::string>>
PeerRelayServer::start_from_env(asio::any_io_executor ex,
                                std::shared_ptr<RelayAdmission> admission) {
  auto o = PeerRelayServerOptions::from_env();
  if (!o) co_return std::unexpected(o.error());
  if (!*o) co_return std::unique_ptr<PeerRelayServer>();
  co_return co_await start(ex, std::move(**o), std::move(admission));
}

PeerRelayServer::PeerRelayServer(std::shared_ptr<Server> s) : server_(std::move(s)) {}

PeerRelayServer::~PeerRelayServer() {
  if (!server_) return;
  auto s = std::move(server_);
  asio::post(s->ex, [s] { s->stop(); });
}

std::string PeerRelayServer::bound_addr() const {
  boost::system::error_code ec;
  auto e = server_->acceptor.local_endpoint(ec);
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

std::string PeerRelayServer::local_url() const {
  boost::system::error_code ec;
  auto e = server_->acceptor.local_endpoint(ec);
  auto host = e.address().is_unspecified() ? std::string("127.0.0.1") : e.address().to_string();
  return "http://" + host + ":" + std::to_string(e.port());
}

size_t PeerRelayServer::clients() const { return server_->clients.size(); }
uint64_t PeerRelayServer::refused() const { return server_->refused; }

}  // namespace quorvane::node::peer

#include "node/transport/direct_lan.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <map>

#include "crypto/hash.h"
#include "node/transport/node_log.h"
#include "node/transport/transport.h"
#include "transport/ws_stream.h"

namespace quorvane::node {

namespace beast = boost::beast;
namespace http = beast::http;
namespace msg = protocol::msg;
using asio::ip::tcp;
using protocol::TrainMsg;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kNoCredential =
    "direct client presented no credential the coordinator issued";

std::array<uint8_t, 32> digest_of(std::string_view token) {
  return crypto::sha256(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(token.data()), token.size()));
}

TrainMsg refusal(const protocol::JobId& job, uint64_t epoch, const protocol::RequestId& id) {
  protocol::InferAbort a;
  a.job_id = job;
  a.epoch = epoch;
  a.request_id = id;
  a.src_stage = 0;
  a.reason = protocol::InferAbortReason::kStageFault;
  return msg::InferAbort{a};
}

asio::awaitable<void> reply_pump(Receiver<TrainMsg> rx, DirectServingHandle handle,
                                 Sender<TrainMsg> client, std::shared_ptr<OnceSignal> done) {
  while (auto m = co_await rx.recv()) {
    if (auto* r = std::get_if<msg::InferResult>(&*m)) handle.release(r->payload.request_id);
    if (auto* a = std::get_if<msg::InferAbort>(&*m)) handle.release(a->payload.request_id);
    if (auto sent = client.send(std::move(*m)); !sent) break;
  }
  done->fire();
}

// The running bridges of one listener, each with its stop.
struct BridgeSet {
  std::mutex mu;
  bool closed = false;
  uint64_t next = 0;
  std::map<uint64_t, std::shared_ptr<BridgeStop>> live;

  std::optional<uint64_t> add(std::shared_ptr<BridgeStop> s) {
    std::lock_guard g(mu);
    if (closed) return std::nullopt;
    live.emplace(next, std::move(s));
    return next++;
  }
  void remove(uint64_t id) {
    std::lock_guard g(mu);
    live.erase(id);
  }
  size_t size() {
    std::lock_guard g(mu);
    return live.size();
  }
  void abort_all() {
    std::map<uint64_t, std::shared_ptr<BridgeStop>> all;
    {
      std::lock_guard g(mu);
      closed = true;
      all.swap(live);
    }
    for (auto& [id, s] : all) s->stop();
  }
};

std::optional<tcp::endpoint> parse_listen_address(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  const std::string_view port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  uint16_t port = 0;
  const auto [end, pec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (pec != std::errc{} || end != port_text.data() + port_text.size() || port_text.empty()) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(ip, port);
}

}  // namespace

BridgeStop::~BridgeStop() {
  if (fd_ >= 0) ::close(fd_);
}

void BridgeStop::stop() {
  std::lock_guard g(mu_);
  stopped_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool BridgeStop::attach(int fd) {
  std::lock_guard g(mu_);
  if (stopped_) return false;
  if (fd_ < 0) fd_ = ::dup(fd);
  return true;
}

void IssuedTokens::issue(std::string_view token) {
  std::lock_guard g(mu_);
  digests_.insert(digest_of(token));
}

void IssuedTokens::revoke(std::string_view token) {
  std::lock_guard g(mu_);
  digests_.erase(digest_of(token));
}

bool IssuedTokens::admits(std::string_view token) const {
  if (token.empty()) return false;
  const auto d = digest_of(token);
  std::lock_guard g(mu_);
  return digests_.contains(d);
}

bool Admission::try_take() {
  size_t cur = in_use.load();
  while (cur < max_connections) {
    if (in_use.compare_exchange_weak(cur, cur + 1)) return true;
  }
  return false;
}

asio::awaitable<std::expected<std::shared_ptr<transport::WsLink>, std::string>> serve_direct(
    tcp::socket socket, std::shared_ptr<const DirectCredentials> creds,
    std::chrono::nanoseconds deadline) {
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) co_return std::unexpected(ec.message());
  const int fd = socket.release(ec);
  if (ec) co_return std::unexpected(ec.message());
  tcp::socket own(asio::make_strand(socket.get_executor()), local.protocol(), fd);
  beast::tcp_stream stream(std::move(own));
  stream.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline));

  beast::flat_buffer buf;
  http::request_parser<http::empty_body> parser;
  auto [rec, rn] = co_await http::async_read(stream, buf, parser, kTuple);
  if (rec == beast::error::timeout) co_return std::unexpected("handshake timed out");
  if (rec) co_return std::unexpected(rec.message());
  http::request<http::empty_body> req = parser.release();

  std::string_view auth = req[http::field::authorization];
  std::string_view token = auth.starts_with("Bearer ") ? auth.substr(7) : std::string_view{};
  if (!creds || !creds->admits(token)) {
    http::response<http::string_body> res{http::status::unauthorized, req.version()};
    res.set(http::field::connection, "close");
    res.body() = "credential required\n";
    res.prepare_payload();
    co_await http::async_write(stream, res, kTuple);
    co_return std::unexpected(std::string(kNoCredential));
  }
  transport::internal::PlainWs ws(std::move(stream));
  transport::internal::apply_link_options(ws);
  auto [aec] = co_await ws.async_accept(req, kTuple);
  if (aec) co_return std::unexpected("ws handshake: " + aec.message());
  beast::get_lowest_layer(ws).expires_never();
  co_return transport::internal::adopt(std::move(ws));
}

asio::awaitable<std::expected<void, std::string>> bridge_client(
    tcp::socket socket, DirectServingHandle handle, std::shared_ptr<const DirectCredentials> creds,
    std::chrono::nanoseconds deadline, std::shared_ptr<BridgeStop> stop) {
  auto ex = co_await asio::this_coro::executor;
  if (stop && !stop->attach(socket.native_handle())) {
    co_return std::unexpected(std::string("listener stopped"));
  }
  auto link = co_await serve_direct(std::move(socket), std::move(creds), deadline);
  if (!link) co_return std::unexpected("serve_direct handshake: " + link.error());

  ConnectOptions opts;
  opts.limits = InboundLimits::direct_client();
  opts.direct_client_link = true;
  auto client = Transport::over_link(*link, std::move(opts));
  auto [reply_tx, reply_rx] = make_chan<TrainMsg>();
  auto pump_done = std::make_shared<OnceSignal>();
  asio::co_spawn(ex,
                 reply_pump(std::move(reply_rx), handle, client->outbound().outbound, pump_done),
                 asio::detached);

  std::optional<std::string> error;
  for (;;) {
    auto m = co_await client->recv();
    if (!m) break;
    if (auto* r = std::get_if<msg::InferRequest>(&*m)) {
      const auto job = r->payload.job_id;
      const auto epoch = r->payload.epoch;
      const auto id = r->payload.request_id;
      auto done = handle.inject_request(std::move(r->payload), reply_tx);
      if (done) continue;
      if (std::holds_alternative<DirectAtCapacity>(done.error())) {
        node_log().warn("direct-LAN client over its in-flight cap — request refused request={}",
                        id.to_string());
        (void)reply_tx.send(refusal(job, epoch, id));
      } else if (std::holds_alternative<InboundFull>(done.error())) {
        (void)reply_tx.send(refusal(job, epoch, id));
      } else {
        error = "inject direct InferRequest: " + message(done.error());
        break;
      }
    } else if (auto* c = std::get_if<msg::InferCancel>(&*m)) {
      const auto id = c->payload.request_id;
      auto done = handle.inject_cancel(std::move(c->payload), reply_tx);
      if (done) {
        if (!*done) {
          node_log().warn(
              "direct-LAN client cancelled a request it does not own — ignoring request={}",
              id.to_string());
        }
      } else if (!std::holds_alternative<InboundFull>(done.error())) {
        error = "inject direct cancel: " + message(done.error());
        break;
      }
    } else {
      node_log().warn("direct-LAN client sent an unexpected frame — ignoring frame={}", m->tag());
    }
  }
  handle.release_connection(reply_tx);
  reply_tx.reset();
  if (!error) co_await pump_done->wait();
  client->abort_link();
  client.reset();
  if (error) co_return std::unexpected(*error);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::optional<std::string>> after_accept_error(
    const boost::system::error_code& ec, std::chrono::milliseconds& backoff,
    const std::function<asio::awaitable<void>(std::chrono::milliseconds)>& pause) {
  if (ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
      ec == asio::error::interrupted) {
    co_return std::nullopt;
  }
  if (ec.category() != boost::system::system_category()) {
    co_return "direct-LAN accept: " + ec.message();
  }
  node_log().warn(
      "direct-LAN accept failed — pausing; the bridges run on (#3183) error={} pause={}ms",
      ec.message(), backoff.count());
  if (pause) {
    co_await pause(backoff);
  } else {
    asio::steady_timer timer(co_await asio::this_coro::executor, backoff);
    co_await timer.async_wait(kTuple);
  }
  backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
  co_return std::nullopt;
}

namespace {

asio::awaitable<std::string> accept_loop(tcp::acceptor& acceptor, DirectServingHandle handle,
                                         std::shared_ptr<const DirectCredentials> creds,
                                         std::shared_ptr<Admission> admission,
                                         std::shared_ptr<const Clock> clock,
                                         std::shared_ptr<BridgeSet> bridges) {
  auto ex = co_await asio::this_coro::executor;
  std::chrono::milliseconds backoff{10};
  if (!admission->next_cap_warning) admission->next_cap_warning = clock->now();
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      // The acceptor was closed or the accept cancelled: the listener is being dropped.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        co_return "direct-LAN accept: " + ec.message();
      }
      if (auto fatal = co_await after_accept_error(ec, backoff, admission->pause)) {
        co_return *fatal;
      }
      continue;
    }
    backoff = std::chrono::milliseconds(10);
    if (!admission->try_take()) {
      const uint64_t refused = ++admission->refused;
      boost::system::error_code ignored;
      sock.close(ignored);
      const MonoTime now = clock->now();
      if (now >= *admission->next_cap_warning) {
        admission->next_cap_warning = now + std::chrono::seconds(10);
        node_log().warn(
            "direct-LAN listener at its connection cap — connection refused (#3183) cap={} "
            "refused={}",
            admission->max_connections, refused);
      }
      continue;
    }
    auto stop = std::make_shared<BridgeStop>();
    const auto id = bridges->add(stop);
    if (!id) {
      admission->give_back();
      co_return "direct-LAN accept: listener stopped";
    }
    asio::co_spawn(
        ex,
        [sock = std::move(sock), handle, creds, admission,
         stop]() mutable -> asio::awaitable<void> {
          auto r = co_await bridge_client(std::move(sock), handle, creds,
                                          admission->handshake_deadline, stop);
          if (!r) node_log().warn("direct-LAN client bridge ended error={}", r.error());
        },
        [admission, bridges, id = *id](std::exception_ptr e) {
          bridges->remove(id);
          admission->give_back();
          if (e) node_log().warn("direct-LAN client bridge panicked live={}", bridges->size());
        });
  }
}

}  // namespace

asio::awaitable<std::string> accept_clients(tcp::acceptor& acceptor, DirectServingHandle handle,
                                            std::shared_ptr<const DirectCredentials> creds,
                                            std::shared_ptr<Admission> admission,
                                            std::shared_ptr<const Clock> clock) {
  if (!clock) clock = system_clock();
  auto bridges = std::make_shared<BridgeSet>();
  std::string error;
  try {
    error = co_await accept_loop(acceptor, std::move(handle), std::move(creds),
                                 std::move(admission), std::move(clock), bridges);
  } catch (...) {
    bridges->abort_all();
    throw;
  }
  bridges->abort_all();
  co_return error;
}

asio::awaitable<std::string> run_direct_listener(std::string addr, DirectServingHandle handle,
                                                 std::shared_ptr<const DirectCredentials> creds) {
  const std::string context = "bind direct-LAN listener " + addr;
  const auto endpoint = parse_listen_address(addr);
  if (!endpoint) co_return context + ": not a host:port address";
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return context + ": " + ec.message();
  auto admission = std::make_shared<Admission>();
  node_log().info(
      "node direct-LAN serving listener up (#281) — inference bytes off the relay addr={} "
      "max_connections={} handshake_deadline_secs={}",
      addr, admission->max_connections,
      std::chrono::duration_cast<std::chrono::seconds>(admission->handshake_deadline).count());
  co_return co_await accept_clients(acceptor, std::move(handle), std::move(creds),
                                    std::move(admission));
}

}  // namespace quorvane::node

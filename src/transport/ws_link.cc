#include "transport/ws_link.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>

#include "transport/keepalive.h"
#include "transport/link_log.h"
#include "transport/ws_stream.h"

namespace quorvane::transport {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace internal {
namespace {

// The strand a link runs on. Over an io_context it is built on the context's
// own executor type, whose strand fits inside any_io_executor's inline
// storage: every work guard and handler hop of a read or write then copies
// the executor without touching the heap (a strand over any_io_executor is
// allocated anew on each of them, hundreds of times per large frame).
asio::any_io_executor link_strand(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(ex);
}

template <class Ws>
void apply_options(Ws& ws) {
  ws.read_message_max(kMaxMessageBytes);
  ws.write_buffer_bytes(kWriteBufferBytes);
  ws.auto_fragment(false);
  ws.binary(true);
  websocket::stream_base::timeout t{};
  // Bounds the closing handshake; an idle link is watched by TCP keepalive.
  t.handshake_timeout = kCloseTimeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  beast::get_lowest_layer(ws).expires_never();
}

template <class Next>
class BeastLink final : public WsLink {
 public:
  using Ws = websocket::stream<Next>;
  BeastLink(Ws&& ws, std::shared_ptr<asio::ssl::context> tls)
      : tls_(std::move(tls)), ws_(std::move(ws)) {}

  asio::any_io_executor executor() override { return ws_.get_executor(); }

  asio::awaitable<std::optional<std::span<const uint8_t>>> read_next() override {
    if (read_ended_) co_return std::nullopt;
    const size_t last = buf_.size();
    buf_.consume(last);
    // A large message leaves a large allocation behind: give it back once
    // traffic is small again instead of holding it for the life of the link,
    // but keep it while messages of about its size keep coming.
    if (buf_.capacity() > kReadBufferBytes && last * 4 < buf_.capacity()) {
      buf_.shrink_to_fit();
      buf_.reserve(kReadBufferBytes);
    }
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buf_, kTuple);
      if (ec) {
        read_ended_ = true;
        if (ec != websocket::error::closed && ec != asio::error::operation_aborted) {
          link_log().warn("ws read error={}", ec.message());
        }
        buf_.consume(buf_.size());
        co_return std::nullopt;
      }
      if (ws_.got_text()) {
        link_log().debug("unexpected text frame on the link; the wire carries the binary encoding");
        buf_.consume(buf_.size());
        continue;
      }
      auto data = buf_.cdata();
      co_return std::span<const uint8_t>(static_cast<const uint8_t*>(data.data()), data.size());
    }
  }

  asio::awaitable<error_code> write_binary(std::vector<uint8_t> bytes) override {
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes), kTuple);
    co_return ec;
  }

  asio::awaitable<void> close() override {
    if (!ws_.is_open()) co_return;
    auto [ec] =
        co_await ws_.async_close(websocket::close_reason(websocket::close_code::none), kTuple);
    (void)ec;
  }

  size_t read_buffer_capacity() const override { return buf_.capacity(); }
  int native_handle() override { return beast::get_lowest_layer(ws_).socket().native_handle(); }
  bool secure() const override { return tls_ != nullptr; }

 private:
  std::shared_ptr<asio::ssl::context> tls_;  // outlives ws_
  Ws ws_;
  beast::flat_buffer buf_;
  bool read_ended_ = false;
};

}  // namespace

void apply_link_options(PlainWs& ws) { apply_options(ws); }
void apply_link_options(TlsWs& ws) { apply_options(ws); }

std::shared_ptr<WsLink> adopt(PlainWs&& ws) {
  apply_options(ws);
  return std::make_shared<BeastLink<beast::tcp_stream>>(std::move(ws), nullptr);
}

std::shared_ptr<WsLink> adopt(TlsWs&& ws, std::shared_ptr<asio::ssl::context> tls) {
  apply_options(ws);
  return std::make_shared<BeastLink<asio::ssl::stream<beast::tcp_stream>>>(std::move(ws),
                                                                           std::move(tls));
}

asio::awaitable<LinkResult> dial(const WsUrl& url, DialConfig config) {
  auto fail = [&](std::string cause) {
    return std::unexpected(LinkError{LinkErrorKind::kConnect, config.context, std::move(cause)});
  };
  auto ex = link_strand(co_await asio::this_coro::executor);
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(url.host, std::to_string(url.port), kTuple);
  if (rec) co_return fail(rec.message());
  beast::tcp_stream stream(ex);
  auto [cec, ep] = co_await stream.async_connect(results, kTuple);
  if (cec) co_return fail(cec.message());

  if (!config.tls) {
    PlainWs ws(std::move(stream));
    apply_options(ws);
    auto [hec] = co_await ws.async_handshake(url.host_header, url.target, kTuple);
    if (hec) co_return fail(hec.message());
    apply_keepalive(beast::get_lowest_layer(ws).socket().native_handle());
    co_return adopt(std::move(ws));
  }

  TlsWs ws(std::move(stream), *config.tls);
  if (!url.host_is_ip()) {
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), url.host.c_str());
  }
  auto [tec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
  if (tec) {
    if (config.pin_refusal) {
      if (auto pin = config.pin_refusal()) {
        LinkError e{LinkErrorKind::kConnect, config.context, pin->message()};
        e.pin = *pin;
        co_return std::unexpected(std::move(e));
      }
    }
    co_return fail(tec.message());
  }
  apply_options(ws);
  auto [hec] = co_await ws.async_handshake(url.host_header, url.target, kTuple);
  if (hec) co_return fail(hec.message());
  apply_keepalive(beast::get_lowest_layer(ws).socket().native_handle());
  co_return adopt(std::move(ws), std::move(config.tls));
}

}  // namespace internal

bool AllowedOrigins::allows(std::string_view origin) const {
  auto lower = [](std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
  };
  const std::string o = lower(origin);
  return std::any_of(origins.begin(), origins.end(),
                     [&](const std::string& a) { return lower(a) == o; });
}

asio::awaitable<LinkResult> accept_within(tcp::socket socket, std::chrono::nanoseconds deadline,
                                          AllowedOrigins origins) {
  auto handshake_error = [](LinkErrorKind kind, std::string cause) {
    return std::unexpected(LinkError{kind, "ws handshake", std::move(cause)});
  };
  // Keepalive goes on before any handshake byte is read.
  apply_keepalive(socket.native_handle());

  // Move the socket onto a strand of its own so the reader and the writer of
  // this link never run at the same time on a multi-threaded runtime.
  error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) co_return handshake_error(LinkErrorKind::kHandshake, ec.message());
  const int fd = socket.release(ec);
  if (ec) co_return handshake_error(LinkErrorKind::kHandshake, ec.message());
  tcp::socket own(internal::link_strand(socket.get_executor()), local.protocol(), fd);

  beast::tcp_stream stream(std::move(own));
  stream.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline));
  auto timed_out = [&] {
    LinkError e{LinkErrorKind::kHandshakeTimedOut, "", ""};
    e.timed_out = HandshakeTimedOut{deadline};
    e.context = e.timed_out->message();
    return std::unexpected(std::move(e));
  };

  beast::flat_buffer buf;
  http::request_parser<http::empty_body> parser;
  auto [rec, rn] = co_await http::async_read(stream, buf, parser, kTuple);
  if (rec == beast::error::timeout) co_return timed_out();
  if (rec) co_return handshake_error(LinkErrorKind::kHandshake, rec.message());
  http::request<http::empty_body> req = parser.release();

  if (auto it = req.find(http::field::origin); it != req.end()) {
    const std::string origin(it->value());
    if (!origins.allows(origin)) {
      http::response<http::string_body> res{http::status::forbidden, req.version()};
      res.set(http::field::connection, "close");
      res.body() = "origin not allowed\n";
      res.prepare_payload();
      co_await http::async_write(stream, res, kTuple);
      co_return handshake_error(LinkErrorKind::kOriginRefused, "origin not allowed: " + origin);
    }
  }

  internal::PlainWs ws(std::move(stream));
  ws.read_message_max(kMaxMessageBytes);
  auto [aec] = co_await ws.async_accept(req, kTuple);
  if (aec == beast::error::timeout) co_return timed_out();
  if (aec) co_return handshake_error(LinkErrorKind::kHandshake, aec.message());
  co_return internal::adopt(std::move(ws));
}

asio::awaitable<LinkResult> accept(tcp::socket socket, AllowedOrigins origins) {
  co_return co_await accept_within(std::move(socket), kHandshakeDeadline, std::move(origins));
}

asio::awaitable<LinkResult> connect(std::string_view url_text) {
  auto url = parse_ws_url(url_text);
  if (!url) {
    co_return std::unexpected(LinkError{LinkErrorKind::kInvalidUrl,
                                        "invalid ws url: " + std::string(url_text), url.error()});
  }
  internal::DialConfig config;
  config.context = "ws connect";
  if (url->tls) {
    config.tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    config.tls->set_default_verify_paths();
    config.tls->set_verify_mode(asio::ssl::verify_peer);
    config.tls->set_verify_callback(asio::ssl::host_name_verification(url->host));
  }
  co_return co_await internal::dial(*url, std::move(config));
}

}  // namespace quorvane::transport

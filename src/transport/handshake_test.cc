// Server handshake, plain dial, keepalive and URLs over real loopback sockets.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "transport/inbound.h"
#include "transport/keepalive.h"
#include "transport/test_support.h"
#include "transport/ws_url.h"

namespace quorvane::transport {
namespace {

using namespace testing;

// Accepts one connection and runs accept_within on it.
struct Server {
  Server(asio::io_context& ioc, std::chrono::nanoseconds deadline, AllowedOrigins origins = {})
      : listener(ioc) {
    asio::co_spawn(
        ioc,
        [this, deadline, origins]() -> asio::awaitable<void> {
          auto sock = co_await listener.acceptor.async_accept(asio::use_awaitable);
          result = co_await accept_within(std::move(sock), deadline, origins);
        },
        asio::detached);
  }
  Listener listener;
  std::optional<LinkResult> result;
};

// A raw TCP client that writes `request` and returns what the server sends
// back before closing (or the first kilobyte).
std::string raw_exchange(asio::io_context& ioc, uint16_t port, const std::string& request,
                         bool* finished) {
  auto sock = std::make_shared<tcp::socket>(ioc);
  auto out = std::make_shared<std::string>();
  sock->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(*sock, asio::buffer(request));
  asio::co_spawn(
      ioc,
      [sock, out, finished]() -> asio::awaitable<void> {
        char buf[1024];
        for (;;) {
          auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf),
                                                        asio::as_tuple(asio::use_awaitable));
          out->append(buf, n);
          if (ec || out->find("\r\n\r\n") != std::string::npos) break;
        }
        *finished = true;
      },
      asio::detached);
  drive(
      ioc, [&] { return *finished; }, 3000ms);
  return *out;
}

std::string upgrade_request(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         std::string(extra) + "\r\n";
}

TEST(Handshake, SilentClientTimesOutAtTheDeadline) {
  asio::io_context ioc;
  Server s(ioc, 200ms);
  tcp::socket idle(ioc);
  idle.connect(s.listener.acceptor.local_endpoint());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(drive(
      ioc, [&] { return s.result.has_value(); }, 3000ms));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(*s.result);
  const LinkError& e = s.result->error();
  EXPECT_EQ(e.kind, LinkErrorKind::kHandshakeTimedOut);
  EXPECT_EQ(e.message(), "ws handshake timed out after 200 ms");
  ASSERT_TRUE(e.timed_out);
  EXPECT_EQ(e.timed_out->after, 200ms);
  EXPECT_GE(took, 190ms);
  // The server dropped the connection: the client reads end of stream.
  char c;
  boost::system::error_code ec;
  idle.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST(Handshake, TimedOutTextsAreWholeMilliseconds) {
  struct Case {
    std::chrono::nanoseconds after;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {30s, "ws handshake timed out after 30000 ms", "HandshakeTimedOut { after: 30s }"},
      {1500ms, "ws handshake timed out after 1500 ms", "HandshakeTimedOut { after: 1.5s }"},
      {999'999ns, "ws handshake timed out after 0 ms", "HandshakeTimedOut { after: 999.999µs }"},
      {0ns, "ws handshake timed out after 0 ms", "HandshakeTimedOut { after: 0s }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HandshakeTimedOut{c.after}.message(), c.text);
    EXPECT_EQ(HandshakeTimedOut{c.after}.debug(), c.debug);
  }
}

TEST(Handshake, RequestsThatAreNotUpgradesAreRefusedAtOnce) {
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "POST /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Content-Length: 0\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
      "hello there\r\n\r\n",
  };
  for (const auto& req : cases) {
    SCOPED_TRACE(req);
    asio::io_context ioc;
    Server s(ioc, 10s);
    bool finished = false;
    raw_exchange(ioc, s.listener.port(), req, &finished);
    // Well before the 10-second deadline.
    ASSERT_TRUE(drive(
        ioc, [&] { return s.result.has_value(); }, 3000ms));
    ASSERT_FALSE(*s.result);
    EXPECT_EQ(s.result->error().kind, LinkErrorKind::kHandshake);
    EXPECT_TRUE(s.result->error().message().starts_with("ws handshake: "))
        << s.result->error().message();
  }
}

TEST(Handshake, AnyPathIsAcceptedAndBrowserOriginsOnlyWhenAllowed) {
  struct Case {
    std::string path;
    std::string origin_header;
    bool accepted;
  };
  const Case cases[] = {
      {"/", "", true},
      {"/some/deep/path?x=1", "", true},
      {"/", "Origin: https://dash.example\r\n", true},
      {"/", "Origin: HTTPS://DASH.EXAMPLE\r\n", true},
      {"/", "Origin: https://evil.example\r\n", false},
      {"/", "Origin: null\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.origin_header);
    asio::io_context ioc;
    Server s(ioc, 2s, AllowedOrigins{{"https://dash.example"}});
    bool finished = false;
    const std::string answer =
        raw_exchange(ioc, s.listener.port(), upgrade_request(c.path, c.origin_header), &finished);
    ASSERT_TRUE(drive(
        ioc, [&] { return s.result.has_value(); }, 3000ms));
    EXPECT_EQ(s.result->has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 101")) << answer;
    } else {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
      EXPECT_EQ(s.result->error().kind, LinkErrorKind::kOriginRefused);
      EXPECT_TRUE(s.result->error().message().starts_with("ws handshake: origin not allowed: "));
    }
  }
}

TEST(Handshake, UnmaskedClientFrameFailsTheRead) {
  asio::io_context ioc;
  LogCapture logs;
  Server s(ioc, 2s);
  tcp::socket sock(ioc);
  sock.connect(s.listener.acceptor.local_endpoint());
  asio::write(sock, asio::buffer(upgrade_request("/")));
  ASSERT_TRUE(drive(ioc, [&] { return s.result.has_value(); }));
  ASSERT_TRUE(*s.result);
  asio::streambuf resp;
  asio::read_until(sock, resp, "\r\n\r\n");
  const uint8_t unmasked[] = {0x82, 0x01, 0x00};  // FIN + binary, length 1, no mask
  asio::write(sock, asio::buffer(unmasked));
  sock.shutdown(tcp::socket::shutdown_send);  // lets the server's teardown finish at once
  Inbound<TestMsg> in(**s.result);
  auto item = run(ioc, in.next());
  ASSERT_TRUE(item);
  EXPECT_FALSE(*item);
  EXPECT_EQ(logs.find(spdlog::level::warn, "ws read").size(), 1u);
}

TEST(Keepalive, BothEndsOfALinkCarryTheLinkSettings) {
  asio::io_context ioc;
  auto p = link_pair(ioc);
  ASSERT_TRUE(p.server && p.client);
  for (auto* link : {p.server.get(), p.client.get()}) {
    auto k = read_keepalive(link->native_handle());
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(*k, kLinkKeepalive);
  }
}

TEST(Keepalive, SetAndReadBackAndRefusalIsNonFatal) {
  const KeepaliveSettings cases[] = {
      kLinkKeepalive,
      {true, std::chrono::seconds{5}, std::chrono::seconds{2}, 7},
  };
  for (const auto& want : cases) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(set_keepalive(fd, want));
    auto got = read_keepalive(fd);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
    ::close(fd);
  }
  // Not a socket: refused, one warning, and the caller goes on.
  LogCapture logs;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_FALSE(set_keepalive(pipe_fds[0], kLinkKeepalive));
  EXPECT_FALSE(apply_keepalive(pipe_fds[0]));
  EXPECT_EQ(logs.find(spdlog::level::warn, "set TCP keepalive (non-fatal").size(), 1u);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(Connect, RefusalsCarryTheirContext) {
  asio::io_context ioc;
  // A port that was just released: nothing listens there.
  uint16_t dead_port;
  {
    Listener l(ioc);
    dead_port = l.port();
  }
  struct Case {
    std::string url;
    LinkErrorKind kind;
    std::string prefix;
  };
  const Case cases[] = {
      {"not a url", LinkErrorKind::kInvalidUrl, "invalid ws url: not a url: "},
      {"http://127.0.0.1/", LinkErrorKind::kInvalidUrl, "invalid ws url: http://127.0.0.1/: "},
      {"ws://127.0.0.1:99999/", LinkErrorKind::kInvalidUrl,
       "invalid ws url: ws://127.0.0.1:99999/"},
      {"ws://127.0.0.1:" + std::to_string(dead_port) + "/", LinkErrorKind::kConnect,
       "ws connect: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = run(ioc, connect(c.url));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind, c.kind);
    EXPECT_TRUE(r->error().message().starts_with(c.prefix)) << r->error().message();
  }
}

TEST(WsUrl, ParsesTheFormsADialSees) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    uint16_t port;
    const char* target;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:9000/", true, false, "127.0.0.1", 9000, "/"},
      {"wss://coord.example/ws?x=1#frag", true, true, "coord.example", 443, "/ws?x=1"},
      {"WS://Host", true, false, "Host", 80, "/"},
      {"ws://[::1]:8080/a", true, false, "::1", 8080, "/a"},
      {"ws://h?q", true, false, "h", 80, "/?q"},
      {"ws://:80/", false},
      {"ws://user@h/", false},
      {"ftp://h/", false},
      {"h:80", false},
      {"ws://h:8x/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parse_ws_url(c.url);
    ASSERT_EQ(u.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
  }
}

}  // namespace
}  // namespace quorvane::transport

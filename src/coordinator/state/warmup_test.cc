#include "coordinator/state/warmup.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <future>
#include <thread>

namespace quorvane::coordinator {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kBody =
    "{\"error\":{\"message\":\"coordinator is starting up (model import in progress) \xE2\x80\x94 "
    "retry shortly\",\"type\":\"service_unavailable\",\"code\":\"warming_up\"}}";

// A coordinator-to-be: an io_context on its own thread with two bound
// listeners on loopback.
struct Boot {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread runner;
  tcp::endpoint ws_ep, http_ep;

  Planes bind(bool with_http) {
    tcp::acceptor ws(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ws_ep = ws.local_endpoint();
    std::optional<tcp::acceptor> h;
    if (with_http) {
      h.emplace(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      http_ep = h->local_endpoint();
    }
    return Planes{std::move(ws), std::move(h)};
  }
  void run() {
    runner = std::thread([this] { io.run(); });
  }
  std::expected<Planes, WarmupError> finish(Warmup& gate) {
    std::promise<std::expected<Planes, WarmupError>> done;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { done.set_value(co_await gate.finish()); },
        asio::detached);
    return done.get_future().get();
  }
  ~Boot() {
    work.reset();
    io.stop();
    if (runner.joinable()) runner.join();
  }
};

// A real HTTP/1.1 client: GET / and read the whole response.
http::response<http::string_body> http_get(tcp::endpoint ep) {
  asio::io_context cio;
  tcp::socket s(cio);
  s.connect(ep);
  http::request<http::empty_body> req(http::verb::get, "/v1/models", 11);
  req.set(http::field::host, "localhost");
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return res;
}

TEST(Warmup, RefusalBytesAreExact) {
  EXPECT_EQ(kBody.size(), 144u);
  std::string want = std::string(
                         "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                         "Content-Length: 144\r\nRetry-After: 5\r\nConnection: close\r\n\r\n") +
                     std::string(kBody);
  EXPECT_EQ(kWarmupRefusal, want);
}

TEST(Warmup, AfterTheGraceBothPlanesAnswer503ToARealHttpClient) {
  Boot boot;
  auto gate = Warmup::spawn_with_grace(boot.io.get_executor(), boot.bind(true), 30ms);
  boot.run();
  std::this_thread::sleep_for(60ms);
  for (auto ep : {boot.ws_ep, boot.http_ep}) {
    auto res = http_get(ep);
    EXPECT_EQ(res.result_int(), 503);
    EXPECT_EQ(res.reason(), "Service Unavailable");
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(res[http::field::retry_after], "5");
    EXPECT_EQ(res[http::field::connection], "close");
    EXPECT_EQ(res.body(), kBody);
  }
  auto planes = boot.finish(gate);
  ASSERT_TRUE(planes.has_value()) << planes.error().message();
  EXPECT_TRUE(planes->ws.is_open());
  ASSERT_TRUE(planes->http.has_value());
  EXPECT_EQ(planes->ws.local_endpoint(), boot.ws_ep);
  // A second finish is refused.
  auto again = boot.finish(gate);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "warmup gate already finished");
}

TEST(Warmup, WebSocketUpgradeGetsTheSame503) {
  Boot boot;
  auto gate = Warmup::spawn_with_grace(boot.io.get_executor(), boot.bind(false), 1ms);
  boot.run();
  std::this_thread::sleep_for(30ms);
  asio::io_context cio;
  tcp::socket s(cio);
  s.connect(boot.ws_ep);
  std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  asio::write(s, asio::buffer(upgrade));
  std::string got;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(got, kWarmupRefusal);
  ASSERT_TRUE(boot.finish(gate).has_value());
}

// A start-up that ends within the grace answers nobody: the connection made
// meanwhile waits in the backlog and is served by the real server afterwards.
TEST(Warmup, ConnectionsWithinTheGraceGoToTheRealServer) {
  Boot boot;
  auto gate = Warmup::spawn_with_grace(boot.io.get_executor(), boot.bind(true), 10s);
  boot.run();
  asio::io_context cio;
  tcp::socket s(cio);
  s.connect(boot.http_ep);
  asio::write(s, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(s.available(), 0u);  // not answered
  auto planes = boot.finish(gate);
  ASSERT_TRUE(planes.has_value());
  // The "real server": accept from the returned listener and answer.
  tcp::socket served = planes->http->accept();
  std::array<char, 64> req{};
  size_t n = served.read_some(asio::buffer(req));
  EXPECT_EQ(std::string_view(req.data(), 3), "GET");
  EXPECT_GT(n, 0u);
  asio::write(served,
              asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  EXPECT_EQ(res.result_int(), 200);
}

// Without a grace nobody is ever refused, however long start-up takes.
TEST(Warmup, WithoutAGraceNothingIsRefused) {
  Boot boot;
  auto gate = Warmup::spawn_with_grace(boot.io.get_executor(), boot.bind(false), std::nullopt);
  boot.run();
  asio::io_context cio;
  tcp::socket s(cio);
  s.connect(boot.ws_ep);
  asio::write(s, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(s.available(), 0u);
  ASSERT_TRUE(boot.finish(gate).has_value());
}

// A client that keeps sending is answered once 8 KiB of its request were read.
TEST(Warmup, LongRequestIsAnsweredAfter8KiB) {
  Boot boot;
  auto gate = Warmup::spawn_with_grace(boot.io.get_executor(), boot.bind(false), 1ms);
  boot.run();
  std::this_thread::sleep_for(30ms);
  asio::io_context cio;
  tcp::socket s(cio);
  s.connect(boot.ws_ep);
  std::string big(20000, 'a');
  asio::write(s, asio::buffer(big));
  std::string got;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(got, kWarmupRefusal);
  ASSERT_TRUE(boot.finish(gate).has_value());
}

// Dropping an unfinished gate aborts its task and closes the listeners.
TEST(Warmup, DroppedGateClosesTheListeners) {
  Boot boot;
  tcp::endpoint ep;
  {
    auto gate = Warmup::spawn_with_grace(boot.io.get_executor(), boot.bind(false), 1ms);
    ep = boot.ws_ep;
    boot.run();
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(50ms);
  asio::io_context cio;
  tcp::socket s(cio);
  boost::system::error_code ec;
  s.connect(ep, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

}  // namespace
}  // namespace quorvane::coordinator

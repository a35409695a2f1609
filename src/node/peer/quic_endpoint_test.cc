#include "node/peer/quic_endpoint.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

namespace quorvane::node::peer {
namespace {

// Runs `body` on a fresh single-threaded context until it finishes.
template <class F>
void run_on_loop(F body) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, body(io.get_executor()), asio::use_future);
  io.run();
  fut.get();
}

std::shared_ptr<QuicEndpoint> bind_loopback(asio::any_io_executor ex) {
  auto ep = QuicEndpoint::bind(ex, {.bind = "127.0.0.1:0", .loopback_only = true});
  EXPECT_TRUE(ep.has_value()) << ep.error();
  return *ep;
}

Bytes pattern(size_t n) {
  auto v = std::make_shared<std::vector<uint8_t>>(n);
  for (size_t i = 0; i < n; ++i) (*v)[i] = static_cast<uint8_t>(i * 131 + 7);
  return v;
}

TEST(QuicEndpoint, FramesCrossOnUniStreamsBothSidesAuthenticated) {
  run_on_loop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto a = bind_loopback(ex);
    auto b = bind_loopback(ex);
    auto sizes = std::vector<size_t>{0, 1, 1500, 16u << 20};
    bool got_all = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto in = co_await b->accept();
          EXPECT_TRUE(in);
          auto hs = co_await in->handshake();
          EXPECT_TRUE(hs.has_value()) << hs.error();
          EXPECT_EQ(in->remote_id(), a->id());
          in->allow_streams();
          for (size_t n : sizes) {
            auto s = co_await in->accept_uni();
            EXPECT_TRUE(s.has_value());
            auto data = co_await in->read_all(*s, 16u << 20);
            EXPECT_TRUE(data.has_value());
            EXPECT_EQ(*data, *pattern(n));
          }
          got_all = true;
        },
        asio::detached);
    EndpointAddr to{.id = b->id(), .direct = b->direct_addrs()};
    auto c = co_await a->connect(to, "quorvane-peer/1");
    EXPECT_TRUE(c.has_value()) << c.error();
    for (size_t n : sizes) {
      auto r = co_await (*c)->send_uni(pattern(n));
      EXPECT_TRUE(r.has_value()) << r.error();
    }
    EXPECT_EQ((*c)->path_sample().kind, PeerPathKind::kDirect);
    asio::steady_timer t(ex);
    for (int i = 0; i < 100 && !got_all; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(got_all);
    co_await a->close();
    co_await b->close();
  });
}

TEST(QuicEndpoint, DialingTheWrongIdentityFails) {
  run_on_loop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto a = bind_loopback(ex);
    auto b = bind_loopback(ex);
    auto other = bind_loopback(ex);
    EndpointAddr to{.id = other->id(), .direct = b->direct_addrs()};
    auto c = co_await a->connect(to, "quorvane-peer/1");
    EXPECT_FALSE(c.has_value());
    if (!c) {
      EXPECT_NE(c.error().find("different endpoint id"), std::string::npos) << c.error();
    }
    co_await a->close();
    co_await b->close();
    co_await other->close();
  });
}

}  // namespace
}  // namespace quorvane::node::peer

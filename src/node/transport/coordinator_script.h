// Test support: a scripted coordinator on loopback. It accepts one WebSocket
// link through the transport area's server handshake, writes the frames a
// test gives it, and collects what the node sends.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "node/transport/test_support.h"
#include "node/transport/transport.h"
#include "transport/ws_link.h"

namespace quorvane::node::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class ScriptedCoordinator {
 public:
  explicit ScriptedCoordinator(asio::io_context& ioc)
      : ioc_(ioc), acceptor_(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(
        ioc,
        [this]() -> asio::awaitable<void> {
          auto sock = co_await acceptor_.async_accept(asio::use_awaitable);
          auto r = co_await transport::accept_within(std::move(sock), 5s);
          if (r) link_ = *r;
        },
        asio::detached);
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/node";
  }

  // Dials with `opts` and waits for both ends.
  std::unique_ptr<Transport> connect(ConnectOptions opts = {}) {
    std::optional<Transport::ConnectResult> out;
    asio::co_spawn(
        ioc_,
        [&]() -> asio::awaitable<void> {
          out = co_await Transport::connect(url(), std::move(opts));
        },
        asio::detached);
    drive(ioc_, [&] { return out.has_value() && link_ != nullptr; });
    EXPECT_TRUE(out && out->has_value());
    if (!out || !out->has_value()) return nullptr;
    start_reading();
    return std::move(**out);
  }

  // Writes raw bytes as one binary message.
  void write_raw(std::vector<uint8_t> bytes) {
    bool done = false;
    asio::co_spawn(
        link_->executor(),
        [&, b = std::move(bytes)]() mutable -> asio::awaitable<void> {
          co_await link_->write_binary(std::move(b));
          done = true;
        },
        asio::detached);
    drive(ioc_, [&] { return done; });
  }
  void send(const protocol::TrainMsg& m) { write_raw(*m.encode()); }
  void close() {
    bool done = false;
    asio::co_spawn(
        link_->executor(),
        [&]() -> asio::awaitable<void> {
          co_await link_->close();
          done = true;
        },
        asio::detached);
    drive(ioc_, [&] { return done; });
  }

  // What the node sent, decoded, in order.
  std::vector<protocol::TrainMsg> received;
  bool ended = false;

 private:
  void start_reading() {
    asio::co_spawn(
        link_->executor(),
        [this, link = link_]() -> asio::awaitable<void> {
          for (;;) {
            auto p = co_await link->read_next();
            if (!p) break;
            auto m = protocol::TrainMsg::decode(*p);
            if (m) received.push_back(std::move(*m));
          }
          ended = true;
        },
        asio::detached);
  }

  asio::io_context& ioc_;
  tcp::acceptor acceptor_;
  std::shared_ptr<transport::WsLink> link_;
};

}  // namespace quorvane::node::testing

// WsLink: one established WebSocket connection of the system, plain or over
// TLS, and the handshakes that make one.
//
// A link is driven by exactly two tasks on its executor (a strand): the
// writer (write_loop.h), the only user of write_binary/close, and the reader
// (inbound.h), the only user of read_next. Both must run on executor().
//
//   auto link = co_await accept_within(std::move(socket), 30s);
//   auto link = co_await connect("ws://127.0.0.1:9000/");
//   asio::co_spawn(link->executor(), write_loop(link, std::move(queue), {}), asio::detached);
//   Inbound<MyMsg> in(link);
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/link_error.h"
#include "transport/link_settings.h"

namespace quorvane::transport {

namespace asio = boost::asio;

class WsLink {
 public:
  virtual ~WsLink() = default;

  // The link's strand; the reader and the writer run here.
  virtual asio::any_io_executor executor() = 0;

  // The payload of the next binary message, valid until the next call; or
  // nothing once the link has ended (Close received, connection closed, or a
  // read error, which is logged once as the warning "ws read"). Text messages
  // are skipped with a debug event; pings are answered by the link itself.
  // After a large message the read buffer returns to kReadBufferBytes.
  virtual asio::awaitable<std::optional<std::span<const uint8_t>>> read_next() = 0;

  // Sends `bytes` as one binary message and waits until it has gone to the
  // socket. The buffer is sent in place (the client side masks a copy).
  virtual asio::awaitable<boost::system::error_code> write_binary(std::vector<uint8_t> bytes) = 0;

  // Sends a Close frame without a status code. Waits at most kCloseTimeout
  // for the peer's answer; failures are ignored.
  virtual asio::awaitable<void> close() = 0;

  // Bytes the read buffer holds allocated now (memory accounting).
  virtual size_t read_buffer_capacity() const = 0;

  // The TCP socket underneath (under TLS for wss).
  virtual int native_handle() = 0;
  virtual bool secure() const = 0;
};

using LinkResult = std::expected<std::shared_ptr<WsLink>, LinkError>;

// Browser origins allowed to open a link. A request without an Origin header
// (nodes, clients, tools) is always accepted; a request with one is accepted
// only when its origin is listed (compared without regard to case).
struct AllowedOrigins {
  std::vector<std::string> origins;
  bool allows(std::string_view origin) const;
};

// Server side of the handshake on an accepted TCP connection: applies
// keepalive, reads the upgrade request, checks its Origin, answers it. Fails
// with kHandshakeTimedOut when `deadline` passes first (the connection is
// dropped), kOriginRefused (403 sent) or kHandshake ("ws handshake: …").
// The request path is not examined and no subprotocol is chosen.
asio::awaitable<LinkResult> accept_within(asio::ip::tcp::socket socket,
                                          std::chrono::nanoseconds deadline,
                                          AllowedOrigins origins = {});

// accept_within with the default deadline of 30 seconds.
asio::awaitable<LinkResult> accept(asio::ip::tcp::socket socket, AllowedOrigins origins = {});

// Plain dial of a ws:// or wss:// URL (wss with the system's trusted roots and
// host-name check). Fails with "invalid ws url: <url>: <reason>" or
// "ws connect: <cause>". Sets no deadline of its own.
asio::awaitable<LinkResult> connect(std::string_view url);

}  // namespace quorvane::transport

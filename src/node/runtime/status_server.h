// The loopback status endpoint: a TCP listener that streams the status sink
// to local readers as newline-delimited JSON. A reader gets the current
// record at once and then one line per change (changes made while a line
// is being written fold into the next one). At most kStatusConnectionCap
// readers at a time; what a reader sends is read in small pieces and
// dropped, so it can neither disturb the stream nor make the node buffer.
//
//   auto bound = co_await spawn_status_server("127.0.0.1:7070", sink);
//   if (!bound) warn(bound.error().message);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <memory>
#include <string>

#include "node/runtime/status.h"

namespace quorvane::node {

inline constexpr size_t kStatusConnectionCap = 8;

struct StatusServerError {
  std::string message;
};

inline constexpr std::string_view kStatusNoAddress =
    "status socket address did not resolve to any host:port";
inline constexpr std::string_view kStatusNotLoopback =
    "status socket host must be loopback (127.0.0.1 / ::1); refusing to bind a non-loopback "
    "address that would expose node identity + telemetry to the network";

// Resolves `addr` ("host:port", "[::1]:port"), refuses it unless every
// address it names is loopback (127.0.0.0/8 or ::1), binds the first that
// binds, logs "local node status endpoint listening" and starts the accept
// loop on the current executor. Returns the bound address.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::endpoint, StatusServerError>>
spawn_status_server(std::string addr, std::shared_ptr<StatusSink> sink);

// Serves one accepted reader until it closes or a socket operation fails.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket sock,
                                              std::shared_ptr<StatusSink> sink);

}  // namespace quorvane::node

// The coordinator's WebSocket port for nodes and clients: the accept loop,
// which starts one supervised connection task per socket, and the
// connection task itself (handshake, writer, read loop, close path).
//
//   co_spawn(ex, ws_accept_loop(std::move(listener), host), detached);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <string>

#include "coordinator/dispatch/dispatch_host.h"
#include "transport/link_error.h"

namespace quorvane::coordinator {

inline constexpr std::chrono::seconds kHandshakeDeadline{30};
// How long an undecodable first frame's connection is kept for the writer
// to deliver the VersionReject before the socket closes.
inline constexpr std::chrono::seconds kRejectDrain{5};

// The remote address as text: "1.2.3.4:5", "[::1]:5".
std::string peer_text(const boost::asio::ip::tcp::endpoint& ep);

// The life of one accepted connection. Fails only with the handshake's error.
boost::asio::awaitable<std::expected<void, transport::LinkError>> handle_node_conn(
    boost::asio::ip::tcp::socket stream, std::string peer, DispatchHost& host,
    std::chrono::nanoseconds handshake_deadline);

// Accepts for as long as it runs; every accept error is retried.
boost::asio::awaitable<void> ws_accept_loop_with(boost::asio::ip::tcp::acceptor listener,
                                                 DispatchHost& host,
                                                 std::chrono::nanoseconds handshake_deadline);
boost::asio::awaitable<void> ws_accept_loop(boost::asio::ip::tcp::acceptor listener,
                                            DispatchHost& host);

}  // namespace quorvane::coordinator

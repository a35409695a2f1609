// QuicEndpoint: the node's QUIC peer endpoint. One UDP socket, an Ed25519
// identity (the endpoint id is its 32-byte public key, proven in the TLS 1.3
// handshake by a self-signed certificate over that key), a set of relays it
// stays connected to, and the connections dialed from it or accepted on it.
// Peer frames travel one per unidirectional stream.
//
// Everything here runs on the endpoint's strand: call every method from a
// task spawned on `executor()`.
//
//   auto ep = QuicEndpoint::bind(strand, {.bind = "127.0.0.1:0"});
//   auto conn = co_await (*ep)->connect({.id = peer_id, .direct = {"127.0.0.1:4433"}}, alpn);
//   co_await (*conn)->send_uni(frame);                  // written, finished, acknowledged
//   auto in = co_await (*ep)->accept();                 // the next attempt, or nothing
//   co_await in->handshake();  auto s = co_await in->accept_uni();  co_await in->read_all(*s, max);
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "node/transport/peer_metrics.h"

namespace quorvane::node::peer {

namespace asio = boost::asio;

using EndpointId = std::array<uint8_t, 32>;
using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

struct EndpointConfig {
  std::string bind = "0.0.0.0:0";  // IP socket address
  std::string alpn = "quorvane-peer/1";
  // Advertise only the bound address (loopback tests); otherwise, for an
  // unspecified bind, every IPv4 interface address with the bound port.
  bool loopback_only = false;
  // Proves the endpoint id: a relay client signs the relay's challenge with
  // it. When absent a fresh key pair is generated.
  std::optional<std::array<uint8_t, 32>> secret_seed;
};

// Where to reach a peer: its id, an optional relay and its direct addresses.
struct EndpointAddr {
  EndpointId id{};
  std::optional<std::string> relay_url;  // "http://host:port"
  std::vector<std::string> direct;       // "1.2.3.4:5" or "[::1]:5"
};

// Why a connection ended.
struct CloseInfo {
  enum Kind { kLocal, kPeerApplication, kPeerTransport, kIdle, kError } kind = kError;
  uint64_t code = 0;
  std::string reason;
  std::string text() const;
  // Closed by the peer (either way) or locally: a normal end.
  bool normal() const {
    return kind == kLocal || kind == kPeerApplication || kind == kPeerTransport;
  }
};

// How one incoming stream's read ended badly.
struct ReadError {
  std::string text;
};

class QuicEndpoint;

class QuicConn : public std::enable_shared_from_this<QuicConn> {
 public:
  struct Impl;
  explicit QuicConn(std::unique_ptr<Impl> impl);
  ~QuicConn();

  // Waits for the handshake; the error names why it failed.
  asio::awaitable<std::expected<void, std::string>> handshake();
  // The authenticated peer id (after the handshake).
  EndpointId remote_id() const;
  // The kind and smoothed round-trip time of the connection's path.
  PeerPathSample path_sample() const;
  bool via_relay() const;

  // Opens a unidirectional stream, writes `data`, finishes the stream and
  // waits until the peer acknowledged it all (or stopped the stream).
  asio::awaitable<std::expected<void, std::string>> send_uni(Bytes data);
  // Lets the peer open unidirectional streams (none before this call).
  void allow_streams();
  // The next unidirectional stream the peer opened, or why none comes.
  asio::awaitable<std::expected<int64_t, CloseInfo>> accept_uni();
  // The whole stream, at most `max` bytes (more is a read error and the
  // stream is stopped).
  asio::awaitable<std::expected<std::vector<uint8_t>, ReadError>> read_all(int64_t stream,
                                                                           size_t max);
  // Closes with an application error code and reason (idempotent).
  void close(uint64_t code, std::string_view reason);
  // Completes once the connection is closing or closed.
  asio::awaitable<void> wait_closed();
  // Set once the connection is closing or closed.
  std::optional<CloseInfo> close_info() const;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class QuicEndpoint : public std::enable_shared_from_this<QuicEndpoint> {
 public:
  struct Impl;
  // Binds the socket and starts reading; the error says why binding failed.
  static std::expected<std::shared_ptr<QuicEndpoint>, std::string> bind(asio::any_io_executor ex,
                                                                        EndpointConfig config);
  explicit QuicEndpoint(std::unique_ptr<Impl> impl);
  ~QuicEndpoint();

  asio::any_io_executor executor() const;
  const EndpointId& id() const;
  const std::array<uint8_t, 32>& secret_seed() const;
  const std::string& alpn() const;
  // The address others dial: direct addresses in text and the home relay.
  std::vector<std::string> direct_addrs() const;
  uint16_t port() const;
  std::optional<std::string> home_relay() const;

  // Dials `addr` (direct addresses first, the relay when the direct paths
  // do not answer within a second or there are none) and completes the
  // handshake; the peer must prove `addr.id`.
  asio::awaitable<std::expected<std::shared_ptr<QuicConn>, std::string>> connect(EndpointAddr addr,
                                                                                 std::string alpn);
  // The next incoming connection attempt (handshake pending), or nothing
  // once the endpoint is closed.
  asio::awaitable<std::shared_ptr<QuicConn>> accept();

  // The relays this endpoint stays connected to (and accepts through).
  void add_relay(const std::string& url);
  void remove_relay(const std::string& url);
  std::vector<std::string> relays() const;
  // Waits until the home relay's connection is up, at most `limit`.
  asio::awaitable<bool> wait_online(std::chrono::milliseconds limit);

  // Closes every connection and the socket; accept() then gives nothing.
  asio::awaitable<void> close();
  bool closed() const;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::node::peer

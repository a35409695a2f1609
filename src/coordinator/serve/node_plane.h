// NodePlane: what the serve loop runs on its two listeners once the boot is
// done, and how it tells connected nodes and clients that it is draining.
// The node link plugs its WebSocket accept loop and the HTTP front end in
// here; `RefusingNodePlane` is the plane of a build without them: it answers
// every connection with a 503 that says so, and has nobody to notify.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace quorvane::coordinator {

class CoordinatorState;

// How far the draining notice got.
struct DrainCounts {
  uint64_t nodes = 0;    // node queues that accepted it
  uint64_t clients = 0;  // client connections it was offered to
};

class NodePlane {
 public:
  virtual ~NodePlane() = default;
  // The WebSocket accept loop; runs until it fails or is cancelled.
  virtual boost::asio::awaitable<std::expected<void, std::string>> serve_ws(
      boost::asio::ip::tcp::acceptor listener, std::shared_ptr<CoordinatorState> state) = 0;
  // The HTTP server; runs until it fails or is cancelled.
  virtual boost::asio::awaitable<std::expected<void, std::string>> serve_http(
      boost::asio::ip::tcp::acceptor listener, std::shared_ptr<CoordinatorState> state) = 0;
  // Offers the draining notice (grace 500 ms) to every connected node and
  // client without waiting on any queue.
  virtual DrainCounts notify_draining(CoordinatorState& state) = 0;
};

// The reply of a plane that is not part of this build, byte for byte.
std::string unavailable_plane_reply(std::string_view plane);

class RefusingNodePlane : public NodePlane {
 public:
  boost::asio::awaitable<std::expected<void, std::string>> serve_ws(
      boost::asio::ip::tcp::acceptor listener, std::shared_ptr<CoordinatorState> state) override;
  boost::asio::awaitable<std::expected<void, std::string>> serve_http(
      boost::asio::ip::tcp::acceptor listener, std::shared_ptr<CoordinatorState> state) override;
  DrainCounts notify_draining(CoordinatorState&) override { return {}; }
};

}  // namespace quorvane::coordinator

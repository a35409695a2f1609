// Direct-LAN serving: a plain WebSocket server on the local network where
// clients of a single-stage served model send InferRequest and InferCancel
// and receive their replies without the coordinator relaying the bytes.
//
//   IssuedTokens creds;                       // filled with tokens the coordinator issued
//   co_await run_direct_listener("0.0.0.0:7443", transport.direct_serving_handle(job), creds_ptr);
//
// A client must present a credential the coordinator issued ("Authorization:
// Bearer <token>" on the upgrade request); others get 401 and are closed.
// At most 8 clients at once, each with at most 32 requests in flight.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "node/transport/clock.h"
#include "node/transport/direct_serving.h"
#include "transport/ws_link.h"

namespace quorvane::node {

// Which direct clients the node admits.
class DirectCredentials {
 public:
  virtual ~DirectCredentials() = default;
  // Whether `token` is a credential the coordinator issued and has not revoked.
  virtual bool admits(std::string_view token) const = 0;
};

// Tokens the coordinator issued, kept as SHA-256 digests only. Thread-safe.
class IssuedTokens final : public DirectCredentials {
 public:
  void issue(std::string_view token);
  void revoke(std::string_view token);
  bool admits(std::string_view token) const override;

 private:
  mutable std::mutex mu_;
  std::set<std::array<uint8_t, 32>> digests_;
};

inline constexpr size_t kDirectMaxConnections = 8;
inline constexpr std::chrono::seconds kDirectHandshakeDeadline{10};

// The listener's admission record.
struct Admission {
  size_t max_connections = kDirectMaxConnections;
  std::atomic<uint64_t> refused{0};
  std::atomic<size_t> in_use{0};
  std::chrono::nanoseconds handshake_deadline = kDirectHandshakeDeadline;
  std::optional<MonoTime> next_cap_warning;
  // Sleeps for an accept-error pause; a timer on the listener's executor when empty.
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> pause;

  bool try_take();
  void give_back() { --in_use; }
};

// Lets the listener abort a running bridge: shuts its connection down, now
// or as soon as the bridge attaches it. Thread-safe.
class BridgeStop {
 public:
  BridgeStop() = default;
  BridgeStop(const BridgeStop&) = delete;
  BridgeStop& operator=(const BridgeStop&) = delete;
  ~BridgeStop();
  void stop();
  // Keeps its own handle on the connection `fd`; false when already stopped.
  bool attach(int fd);

 private:
  std::mutex mu_;
  int fd_ = -1;
  bool stopped_ = false;
};

// Server side of a direct client's upgrade: the credential check, then the
// WebSocket handshake. Fails with "direct client presented no credential the
// coordinator issued" (401 sent), or the handshake's error.
asio::awaitable<std::expected<std::shared_ptr<transport::WsLink>, std::string>> serve_direct(
    asio::ip::tcp::socket socket, std::shared_ptr<const DirectCredentials> creds,
    std::chrono::nanoseconds deadline);

// Serves one client until it goes away; an error string on a failed
// handshake or injection.
asio::awaitable<std::expected<void, std::string>> bridge_client(
    asio::ip::tcp::socket socket, DirectServingHandle handle,
    std::shared_ptr<const DirectCredentials> creds, std::chrono::nanoseconds deadline,
    std::shared_ptr<BridgeStop> stop = nullptr);

// What an accept error does to the listener: connection reset, aborted and
// interrupted are ignored; another operating-system error pauses for
// `backoff` (then doubled, at most 1 s); anything else is fatal and returned
// as "direct-LAN accept: <error>".
asio::awaitable<std::optional<std::string>> after_accept_error(
    const boost::system::error_code& ec, std::chrono::milliseconds& backoff,
    const std::function<asio::awaitable<void>(std::chrono::milliseconds)>& pause = {});

// Accepts clients on `acceptor` until a fatal accept error (returned); the
// running bridges are aborted when it returns.
asio::awaitable<std::string> accept_clients(asio::ip::tcp::acceptor& acceptor,
                                            DirectServingHandle handle,
                                            std::shared_ptr<const DirectCredentials> creds,
                                            std::shared_ptr<Admission> admission,
                                            std::shared_ptr<const Clock> clock = nullptr);

// Binds `addr` ("host:port", "[v6]:port"), logs the start and accepts
// clients; returns only with an error.
asio::awaitable<std::string> run_direct_listener(std::string addr, DirectServingHandle handle,
                                                 std::shared_ptr<const DirectCredentials> creds);

}  // namespace quorvane::node

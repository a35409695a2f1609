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
#include <memory>
#include <mutex>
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

  bool try_take();
  void give_back() { --in_use; }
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
    std::shared_ptr<const DirectCredentials> creds, std::chrono::nanoseconds deadline);

// Accepts clients on `acceptor` until a fatal accept error (returned).
asio::awaitable<std::string> accept_clients(asio::ip::tcp::acceptor& acceptor,
                                            DirectServingHandle handle,
                                            std::shared_ptr<const DirectCredentials> creds,
                                            std::shared_ptr<Admission> admission,
                                            std::shared_ptr<const Clock> clock = nullptr);

}  // namespace quorvane::node

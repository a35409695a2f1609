// PeerRelayServer: the node's embedded relay. A plain-HTTP TCP listener that
// upgrades each client to the relay protocol (relay_protocol.h), checks the
// client's endpoint proof, admits only endpoints the admission check accepts
// and at most the configured number of clients, and forwards datagrams
// between its clients, each client's sending rate bounded when a cap is set.
//
//   auto admit = std::make_shared<RelayAdmission>();        // refuses all until set
//   auto relay = co_await PeerRelayServer::start(ex, options, admit);
//   admit->set([&](const EndpointId& id) { return assigned(id); });
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "node/peer/peer_env.h"
#include "node/peer/quic_endpoint.h"
#include "protocol/peer_advert.h"

namespace quorvane::node::peer {

// Which endpoints the relay serves: those the coordinator admitted.
class RelayAdmission {
 public:
  void set(std::function<bool(const EndpointId&)> f) {
    std::lock_guard g(mu_);
    f_ = std::move(f);
  }
  bool admits(const EndpointId& id) const {
    std::lock_guard g(mu_);
    return f_ && f_(id);
  }

 private:
  mutable std::mutex mu_;
  std::function<bool(const EndpointId&)> f_;
};

class PeerRelayServer {
 public:
  struct Server;
  // Binds the options' address and starts serving; the error says why not.
  static asio::awaitable<std::expected<std::unique_ptr<PeerRelayServer>, std::string>> start(
      asio::any_io_executor ex, PeerRelayServerOptions options,
      std::shared_ptr<RelayAdmission> admission);
  // Nothing when the environment does not enable the relay.
  static asio::awaitable<std::expected<std::unique_ptr<PeerRelayServer>, std::string>>
  start_from_env(asio::any_io_executor ex, std::shared_ptr<RelayAdmission> admission);

  explicit PeerRelayServer(std::shared_ptr<Server> s);
  // Stops the server in the background.
  ~PeerRelayServer();

  // "ip:port" the relay listens on.
  std::string bound_addr() const;
  // "http://ip:port" of the bound address (for tests and local use).
  std::string local_url() const;
  const std::optional<protocol::IrohRelayCapability>& capability() const { return capability_; }
  size_t clients() const;
  uint64_t refused() const;

 private:
  std::shared_ptr<Server> server_;
  std::optional<protocol::IrohRelayCapability> capability_;
};

}  // namespace quorvane::node::peer

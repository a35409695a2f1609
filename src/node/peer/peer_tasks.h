// The peer endpoint's three long-lived tasks: the send loop (one stream per
// queued frame, connections cached per peer, coordinator fallback), the
// accept loop with its per-connection reader (assigned peers only, frames
// into the node's inbound queue under the budget), and the relay-map task.
// All run on the endpoint's strand.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "node/peer/notifier.h"
#include "node/peer/quic_endpoint.h"
#include "node/transport/peer_link_handle.h"

namespace quorvane::node::peer {

inline constexpr size_t kSendPermits = 8;
inline constexpr auto kDialTimeout = std::chrono::seconds(5);

// 5 s plus one second per started MiB of the frame.
std::chrono::seconds send_deadline(size_t frame_len);

// The dial address of a route; errors name the field that does not parse.
std::expected<EndpointAddr, std::string> endpoint_addr_for_route(const PeerRoute& route);

// Open connections by peer id, behind an asynchronous lock that is held
// across a lookup-or-dial and never across a write.
struct ConnCache {
  std::map<EndpointId, std::shared_ptr<QuicConn>> conns;
  bool locked = false;
  Notifier unlocked;
};

// Delivers one encoded frame on a cached or freshly dialed connection, with
// one retry on a fresh connection after a failed send.
asio::awaitable<std::expected<PeerPathSample, std::string>> send_peer_frame(
    std::shared_ptr<QuicEndpoint> ep, PeerRoute route, Bytes frame,
    std::shared_ptr<ConnCache> cache);

// Ends when the queue ends or is closed (the manager's abort).
asio::awaitable<void> peer_send_loop(std::shared_ptr<QuicEndpoint> ep,
                                     std::shared_ptr<Receiver<PeerOutbound>> rx,
                                     std::shared_ptr<PeerLinkMetrics> metrics);

// Reads the frames of one admitted connection; success on a normal close.
asio::awaitable<std::expected<void, std::string>> handle_peer_connection(
    std::shared_ptr<QuicConn> conn, EndpointId remote, std::shared_ptr<PeerLinkShared> shared,
    PeerPathKind accept_kind);

asio::awaitable<void> peer_accept_loop(std::shared_ptr<QuicEndpoint> ep,
                                       std::shared_ptr<PeerLinkShared> shared);

struct AppliedRelays {
  std::mutex mu;
  std::vector<std::string> urls;
};

// Applies one relay-map item; the only error is a refused signature.
std::expected<void, std::string> apply_peer_relay_map(
    QuicEndpoint& ep, AppliedRelays& applied, const std::optional<std::array<uint8_t, 32>>& signer,
    const std::optional<protocol::PeerRelayMap>& item);

asio::awaitable<void> peer_relay_update_loop(
    std::shared_ptr<QuicEndpoint> ep,
    std::shared_ptr<Receiver<std::optional<protocol::PeerRelayMap>>> rx,
    std::shared_ptr<AppliedRelays> applied, std::shared_ptr<PeerLinkMetrics> metrics,
    std::optional<std::array<uint8_t, 32>> signer);

}  // namespace quorvane::node::peer

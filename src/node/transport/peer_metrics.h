// PeerLinkMetrics: what the peer transport did, in sixteen totals and per
// edge, for heartbeats and the shutdown summary.
//
//   record_peer_sent(metrics, route, bytes, PeerPathSample{PeerPathKind::kDirect, 850});
//   auto snap = metrics.snapshot();   // edges sorted by local stage, peer stage, peer id
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "node/transport/clock.h"
#include "node/transport/peer_route.h"
#include "protocol/train_msg.h"

namespace quorvane::node {

enum class PeerPathKind : uint8_t { kDirect, kRelay, kUnknown };

// What a live connection says about the path a frame used.
struct PeerPathSample {
  PeerPathKind kind = PeerPathKind::kUnknown;
  std::optional<uint32_t> rtt_us;
};

struct PeerEdgeMetrics {
  uint64_t peer_frames_sent = 0, peer_bytes_sent = 0;
  uint64_t peer_frames_received = 0, peer_bytes_received = 0;
  uint64_t peer_direct_bytes_sent = 0, peer_direct_bytes_received = 0;
  uint64_t peer_relay_bytes_sent = 0, peer_relay_bytes_received = 0;
  uint64_t peer_unknown_path_bytes_sent = 0, peer_unknown_path_bytes_received = 0;
  uint64_t coordinator_fallback_frames = 0, coordinator_fallback_bytes = 0;
  uint64_t peer_send_failures = 0;
  std::optional<uint32_t> last_rtt_us;
  std::optional<uint64_t> last_sent_bandwidth_bytes_per_sec;
  std::optional<uint64_t> last_received_bandwidth_bytes_per_sec;
  std::optional<MonoTime> last_send, last_receive;  // not exported
};

struct PeerEdgeMetricsSnapshot {
  PeerEdgeKey key;
  PeerEdgeMetrics values;  // the two instants cleared
};

struct PeerLinkTotals {
  uint64_t peer_frames_sent = 0, peer_bytes_sent = 0;
  uint64_t peer_frames_received = 0, peer_bytes_received = 0;
  uint64_t peer_direct_bytes_sent = 0, peer_direct_bytes_received = 0;
  uint64_t peer_relay_bytes_sent = 0, peer_relay_bytes_received = 0;
  uint64_t peer_unknown_path_bytes_sent = 0, peer_unknown_path_bytes_received = 0;
  uint64_t coordinator_fallback_frames = 0, coordinator_fallback_bytes = 0;
  uint64_t peer_send_failures = 0, invalid_inbound_frames = 0;
  uint64_t relay_map_updates = 0, relay_map_failures = 0;
};

struct PeerLinkMetricsSnapshot {
  std::vector<PeerEdgeMetricsSnapshot> edges;
  PeerLinkTotals totals;
};

class PeerLinkMetrics {
 public:
  explicit PeerLinkMetrics(std::shared_ptr<const Clock> clock = nullptr);

  std::atomic<uint64_t> peer_frames_sent{0}, peer_bytes_sent{0};
  std::atomic<uint64_t> peer_frames_received{0}, peer_bytes_received{0};
  std::atomic<uint64_t> peer_direct_bytes_sent{0}, peer_direct_bytes_received{0};
  std::atomic<uint64_t> peer_relay_bytes_sent{0}, peer_relay_bytes_received{0};
  std::atomic<uint64_t> peer_unknown_path_bytes_sent{0}, peer_unknown_path_bytes_received{0};
  std::atomic<uint64_t> coordinator_fallback_frames{0}, coordinator_fallback_bytes{0};
  std::atomic<uint64_t> peer_send_failures{0}, invalid_inbound_frames{0};
  std::atomic<uint64_t> relay_map_updates{0}, relay_map_failures{0};

  PeerLinkMetricsSnapshot snapshot() const;
  // Removes every edge whose key is not in `keep`.
  void retain_edges(const std::vector<PeerEdgeKey>& keep);
  size_t edge_count() const;
  const Clock& clock() const { return *clock_; }

 private:
  friend void record_peer_sent(PeerLinkMetrics&, const PeerRoute&, uint64_t, PeerPathSample);
  friend void record_peer_received(PeerLinkMetrics&, const PeerRoute&, uint64_t, PeerPathSample);
  friend void record_edge_send_failure(PeerLinkMetrics&, const PeerRoute&);
  friend void record_edge_coordinator_fallback(PeerLinkMetrics&, const PeerRoute&,
                                               const protocol::TrainMsg&);
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mu_;
  std::map<PeerEdgeKey, PeerEdgeMetrics> edges_;
};

// One frame written to, or read from, a peer on `route`'s edge.
void record_peer_sent(PeerLinkMetrics& m, const PeerRoute& route, uint64_t bytes,
                      PeerPathSample sample);
void record_peer_received(PeerLinkMetrics& m, const PeerRoute& route, uint64_t bytes,
                          PeerPathSample sample);
// Edge counters only; the totals are the caller's.
void record_edge_send_failure(PeerLinkMetrics& m, const PeerRoute& route);
void record_edge_coordinator_fallback(PeerLinkMetrics& m, const PeerRoute& route,
                                      const protocol::TrainMsg& frame);

// The message form carried in heartbeats.
protocol::PeerTransportMetrics to_message(const PeerLinkMetricsSnapshot& s);

}  // namespace quorvane::node

#include "node/transport/peer_metrics.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "protocol/telemetry.h"

namespace quorvane::node {

namespace {

void add_path_total(PeerLinkMetrics& m, PeerPathKind k, uint64_t bytes, bool sent) {
  switch (k) {
    case PeerPathKind::kDirect:
      (sent ? m.peer_direct_bytes_sent : m.peer_direct_bytes_received) += bytes;
      break;
    case PeerPathKind::kRelay:
      (sent ? m.peer_relay_bytes_sent : m.peer_relay_bytes_received) += bytes;
      break;
    case PeerPathKind::kUnknown:
      (sent ? m.peer_unknown_path_bytes_sent : m.peer_unknown_path_bytes_received) += bytes;
      break;
  }
}

void add_path_edge(PeerEdgeMetrics& e, PeerPathKind k, uint64_t bytes, bool sent) {
  switch (k) {
    case PeerPathKind::kDirect:
      (sent ? e.peer_direct_bytes_sent : e.peer_direct_bytes_received) += bytes;
      break;
    case PeerPathKind::kRelay:
      (sent ? e.peer_relay_bytes_sent : e.peer_relay_bytes_received) += bytes;
      break;
    case PeerPathKind::kUnknown:
      (sent ? e.peer_unknown_path_bytes_sent : e.peer_unknown_path_bytes_received) += bytes;
      break;
  }
}

}  // namespace

PeerLinkMetrics::PeerLinkMetrics(std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : system_clock()) {}

namespace internal {
// Shared by the sent and received records.
struct EdgeRecorder {
  static void record(PeerLinkMetrics& m, std::mutex& mu,
                     std::map<PeerEdgeKey, PeerEdgeMetrics>& edges, const PeerRoute& route,
                     uint64_t bytes, PeerPathSample sample, bool sent) {
    (sent ? m.peer_frames_sent : m.peer_frames_received) += 1;
    (sent ? m.peer_bytes_sent : m.peer_bytes_received) += bytes;
    add_path_total(m, sample.kind, bytes, sent);
    const MonoTime now = m.clock().now();
    std::lock_guard g(mu);
    PeerEdgeMetrics& e = edges[PeerEdgeKey::of(route)];
    (sent ? e.peer_frames_sent : e.peer_frames_received) += 1;
    (sent ? e.peer_bytes_sent : e.peer_bytes_received) += bytes;
    add_path_edge(e, sample.kind, bytes, sent);
    if (sample.rtt_us) e.last_rtt_us = sample.rtt_us;
    auto& last = sent ? e.last_send : e.last_receive;
    auto& bw = sent ? e.last_sent_bandwidth_bytes_per_sec : e.last_received_bandwidth_bytes_per_sec;
    if (last) {
      const double secs = std::chrono::duration<double>(now - *last).count();
      if (secs > 0) {
        bw = static_cast<uint64_t>(std::llround(static_cast<double>(bytes) / secs));
      } else {
        bw.reset();
      }
    }
    last = now;
  }
};
}  // namespace internal

void record_peer_sent(PeerLinkMetrics& m, const PeerRoute& route, uint64_t bytes,
                      PeerPathSample sample) {
  internal::EdgeRecorder::record(m, m.mu_, m.edges_, route, bytes, sample, true);
}

void record_peer_received(PeerLinkMetrics& m, const PeerRoute& route, uint64_t bytes,
                          PeerPathSample sample) {
  internal::EdgeRecorder::record(m, m.mu_, m.edges_, route, bytes, sample, false);
}

void record_edge_send_failure(PeerLinkMetrics& m, const PeerRoute& route) {
  std::lock_guard g(m.mu_);
  m.edges_[PeerEdgeKey::of(route)].peer_send_failures += 1;
}

void record_edge_coordinator_fallback(PeerLinkMetrics& m, const PeerRoute& route,
                                      const protocol::TrainMsg& frame) {
  auto len = frame.encoded_len();
  const uint64_t bytes = len ? *len : 0;
  std::lock_guard g(m.mu_);
  auto& e = m.edges_[PeerEdgeKey::of(route)];
  e.coordinator_fallback_frames += 1;
  e.coordinator_fallback_bytes += bytes;
}

PeerLinkMetricsSnapshot PeerLinkMetrics::snapshot() const {
  PeerLinkMetricsSnapshot s;
  {
    std::lock_guard g(mu_);
    for (const auto& [k, v] : edges_) {
      PeerEdgeMetricsSnapshot e{k, v};
      e.values.last_send.reset();
      e.values.last_receive.reset();
      s.edges.push_back(std::move(e));
    }
  }
  std::stable_sort(s.edges.begin(), s.edges.end(), [](const auto& a, const auto& b) {
    return std::tie(a.key.local_stage, a.key.peer_stage) <
               std::tie(b.key.local_stage, b.key.peer_stage) ||
           (std::tie(a.key.local_stage, a.key.peer_stage) ==
                std::tie(b.key.local_stage, b.key.peer_stage) &&
            a.key.peer_node.to_string() < b.key.peer_node.to_string());
  });
  auto& t = s.totals;
  t.peer_frames_sent = peer_frames_sent;
  t.peer_bytes_sent = peer_bytes_sent;
  t.peer_frames_received = peer_frames_received;
  t.peer_bytes_received = peer_bytes_received;
  t.peer_direct_bytes_sent = peer_direct_bytes_sent;
  t.peer_direct_bytes_received = peer_direct_bytes_received;
  t.peer_relay_bytes_sent = peer_relay_bytes_sent;
  t.peer_relay_bytes_received = peer_relay_bytes_received;
  t.peer_unknown_path_bytes_sent = peer_unknown_path_bytes_sent;
  t.peer_unknown_path_bytes_received = peer_unknown_path_bytes_received;
  t.coordinator_fallback_frames = coordinator_fallback_frames;
  t.coordinator_fallback_bytes = coordinator_fallback_bytes;
  t.peer_send_failures = peer_send_failures;
  t.invalid_inbound_frames = invalid_inbound_frames;
  t.relay_map_updates = relay_map_updates;
  t.relay_map_failures = relay_map_failures;
  return s;
}

void PeerLinkMetrics::retain_edges(const std::vector<PeerEdgeKey>& keep) {
  std::lock_guard g(mu_);
  std::erase_if(edges_, [&](const auto& kv) {
    return std::find(keep.begin(), keep.end(), kv.first) == keep.end();
  });
}

size_t PeerLinkMetrics::edge_count() const {
  std::lock_guard g(mu_);
  return edges_.size();
}

protocol::PeerTransportMetrics to_message(const PeerLinkMetricsSnapshot& s) {
  protocol::PeerTransportMetrics m;
  const auto& t = s.totals;
  m.quic_frames_sent = t.peer_frames_sent;
  m.quic_bytes_sent = t.peer_bytes_sent;
  m.quic_frames_received = t.peer_frames_received;
  m.quic_bytes_received = t.peer_bytes_received;
  m.quic_direct_bytes_sent = t.peer_direct_bytes_sent;
  m.quic_direct_bytes_received = t.peer_direct_bytes_received;
  m.quic_relay_bytes_sent = t.peer_relay_bytes_sent;
  m.quic_relay_bytes_received = t.peer_relay_bytes_received;
  m.quic_unknown_path_bytes_sent = t.peer_unknown_path_bytes_sent;
  m.quic_unknown_path_bytes_received = t.peer_unknown_path_bytes_received;
  m.coordinator_fallback_frames = t.coordinator_fallback_frames;
  m.coordinator_fallback_bytes = t.coordinator_fallback_bytes;
  m.quic_send_failures = t.peer_send_failures;
  m.invalid_inbound_frames = t.invalid_inbound_frames;
  m.relay_map_updates = t.relay_map_updates;
  m.relay_map_failures = t.relay_map_failures;
  for (const auto& e : s.edges) {
    protocol::PeerTransportEdgeMetrics x;
    const auto& v = e.values;
    x.local_stage = e.key.local_stage;
    x.peer_stage = e.key.peer_stage;
    x.peer_node_id = e.key.peer_node.to_string();
    x.quic_frames_sent = v.peer_frames_sent;
    x.quic_bytes_sent = v.peer_bytes_sent;
    x.quic_frames_received = v.peer_frames_received;
    x.quic_bytes_received = v.peer_bytes_received;
    x.quic_direct_bytes_sent = v.peer_direct_bytes_sent;
    x.quic_direct_bytes_received = v.peer_direct_bytes_received;
    x.quic_relay_bytes_sent = v.peer_relay_bytes_sent;
    x.quic_relay_bytes_received = v.peer_relay_bytes_received;
    x.quic_unknown_path_bytes_sent = v.peer_unknown_path_bytes_sent;
    x.quic_unknown_path_bytes_received = v.peer_unknown_path_bytes_received;
    x.coordinator_fallback_frames = v.coordinator_fallback_frames;
    x.coordinator_fallback_bytes = v.coordinator_fallback_bytes;
    x.quic_send_failures = v.peer_send_failures;
    x.last_rtt_us = v.last_rtt_us;
    x.last_sent_bandwidth_bytes_per_sec = v.last_sent_bandwidth_bytes_per_sec;
    x.last_received_bandwidth_bytes_per_sec = v.last_received_bandwidth_bytes_per_sec;
    m.edges.push_back(std::move(x));
  }
  return m;
}

}  // namespace quorvane::node

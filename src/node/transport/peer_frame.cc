#include "node/transport/peer_frame.h"

#include <cstring>

#include "crypto/hash.h"
#include "node/transport/route_send.h"

namespace quorvane::node {

namespace {

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  out.insert(out.end(), b.begin(), b.end());
}
void put(std::vector<uint8_t>& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}
uint64_t get_le(std::span<const uint8_t> b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
  return v;
}
template <class Id>
Id get_id(std::span<const uint8_t> b, size_t at) {
  std::array<uint8_t, 16> x;
  std::memcpy(x.data(), b.data() + at, 16);
  return Id::from_bytes(x);
}

}  // namespace

std::array<uint8_t, 32> edge_tag(const protocol::JobId& job, uint64_t epoch,
                                 const protocol::NodeId& a, const protocol::NodeId& b,
                                 uint32_t stage_a, uint32_t stage_b) {
  std::vector<uint8_t> pre;
  pre.reserve(87);
  put_u32(pre, static_cast<uint32_t>(kPeerProtocol.size()));
  put(pre, kPeerProtocol);
  put_u32(pre, kPeerProtocolVersion);
  put(pre, job.bytes());
  put_u64(pre, epoch);
  put(pre, a.bytes());
  put(pre, b.bytes());
  put_u32(pre, stage_a);
  put_u32(pre, stage_b);
  return crypto::sha256(pre);
}

std::optional<PeerRoute> route_from_peer(const protocol::NodeId& self,
                                         const protocol::MeshAssign& assign, uint32_t peer_stage,
                                         const std::optional<protocol::PeerRef>& peer) {
  if (!peer) return std::nullopt;
  const auto* advert = std::get_if<protocol::RelayModeIroh>(&peer->relay);
  if (!advert || advert->endpoint_id.size() != 32) return std::nullopt;
  PeerRoute r;
  r.endpoint_label = advert->endpoint_id;
  r.direct_addrs = advert->direct_addrs;
  r.peer_relay_url = advert->home_relay_url;
  r.job_id = assign.job_id;
  r.epoch = assign.epoch;
  r.local_node = self;
  r.peer_node = peer->node_id;
  std::memcpy(r.peer_key.data(), advert->endpoint_id.data(), 32);
  r.local_stage = assign.stage.stage_index;
  r.peer_stage = peer_stage;
  r.send_tag = edge_tag(r.job_id, r.epoch, self, r.peer_node, r.local_stage, peer_stage);
  r.recv_tag = edge_tag(r.job_id, r.epoch, r.peer_node, self, peer_stage, r.local_stage);
  return r;
}

std::expected<std::vector<uint8_t>, std::string> encode_peer_frame(const PeerRoute& route,
                                                                   const protocol::TrainMsg& m) {
  std::vector<uint8_t> out;
  out.reserve(1024);
  put_u32(out, static_cast<uint32_t>(kPeerProtocol.size()));
  put(out, kPeerProtocol);
  put(out, route.job_id.bytes());
  put_u64(out, route.epoch);
  put(out, route.local_node.bytes());
  put(out, route.peer_node.bytes());
  put_u32(out, route.local_stage);
  put_u32(out, route.peer_stage);
  put(out, route.send_tag);
  auto body = m.encode();
  if (!body) return std::unexpected("encode peer frame: " + body.error().message());
  if (out.size() + body->size() > kMaxPeerMessageBytes) {
    return std::unexpected("peer frame exceeds MAX_MESSAGE_BYTES (" +
                           std::to_string(kMaxPeerMessageBytes) + ")");
  }
  put(out, *body);
  return out;
}

std::expected<PeerWireFrame, std::string> decode_peer_frame(std::span<const uint8_t> b) {
  if (b.size() < kPeerHeaderBytes) return std::unexpected("Unexpected length of input");
  if (get_le(b, 0, 4) != kPeerProtocol.size()) return std::unexpected("peer frame protocol length");
  PeerWireFrame f;
  f.frame_protocol.assign(reinterpret_cast<const char*>(b.data() + 4), kPeerProtocol.size());
  f.job_id = get_id<protocol::JobId>(b, 19);
  f.epoch = get_le(b, 35, 8);
  f.sender_node = get_id<protocol::NodeId>(b, 43);
  f.receiver_node = get_id<protocol::NodeId>(b, 59);
  f.sender_stage = static_cast<uint32_t>(get_le(b, 75, 4));
  f.receiver_stage = static_cast<uint32_t>(get_le(b, 79, 4));
  std::memcpy(f.edge_tag.data(), b.data() + 83, 32);
  auto m = protocol::TrainMsg::decode(b.subspan(kPeerHeaderBytes));
  if (!m) return std::unexpected(m.error().message());
  f.msg = std::move(*m);
  return f;
}

bool peer_is_allowed(SharedRoutes& routes, const std::array<uint8_t, 32>& key) {
  std::lock_guard g(routes.mu);
  bool found = false;
  routes.set.each([&](const JobRoutes& jr) {
    for (const auto& [_, r] : jr.current_routes) found = found || r.peer_key == key;
  });
  return found;
}

std::expected<std::pair<protocol::TrainMsg, PeerRoute>, std::string> validate_peer_wire_frame(
    const std::array<uint8_t, 32>& key, SharedRoutes& routes, PeerWireFrame f) {
  auto keys = peer_keys(f.msg);
  if (!keys) return std::unexpected("non-peer train message");
  const uint32_t s = keys->src_stage;
  std::lock_guard g(routes.mu);
  bool any = false;
  routes.set.each([&](const JobRoutes& jr) {
    any = any || jr.current_routes.contains(s) || jr.carried_routes.contains(s);
  });
  if (!any) return std::unexpected("no active route for peer stage " + std::to_string(s));
  std::optional<PeerRoute> match;
  auto fits = [&](const PeerRoute& r) {
    return r.peer_key == key && f.frame_protocol == kPeerProtocol && f.job_id == r.job_id &&
           f.job_id == keys->job_id && f.epoch == r.epoch && f.epoch == keys->epoch &&
           f.sender_node == r.peer_node && f.receiver_node == r.local_node &&
           f.sender_stage == r.peer_stage && f.sender_stage == s &&
           f.receiver_stage == r.local_stage && f.receiver_stage == keys->dst_stage &&
           f.edge_tag == r.recv_tag;
  };
  routes.set.each([&](const JobRoutes& jr) {
    for (const RouteMap* m : {&jr.current_routes, &jr.carried_routes}) {
      if (match) return;
      if (auto it = m->find(s); it != m->end() && fits(it->second)) match = it->second;
    }
  });
  if (!match) return std::unexpected("QUIC peer frame failed assignment validation");
  return std::make_pair(std::move(f.msg), std::move(*match));
}

}  // namespace quorvane::node

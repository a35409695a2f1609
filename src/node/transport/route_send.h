// route_send: the one routing decision for every frame the node emits.
//
//   OutboundTransport out = transport.outbound();
//   if (auto r = out.send(std::move(frame)); !r) handle_disconnected();
//
// In order: a primitive reply over the 16 MiB - 8 frame cap (or unencodable)
// becomes an error reply; a reply of a direct-LAN request goes to that
// client's queue; a tensor frame with an exact peer route goes to the peer
// send loop (PeerOutbound); everything else, and a peer frame without an
// exact route, goes to the coordinator, which relays it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "node/transport/chan.h"
#include "node/transport/errors.h"
#include "node/transport/peer_link_handle.h"
#include "protocol/train_msg.h"

namespace quorvane::node {

// The largest primitive reply the coordinator link carries whole.
inline constexpr uint64_t kPrimitiveReplyCap = (16u << 20) - 8;

// Request id -> the reply queue of the direct-LAN client that sent it, and
// the coordinator's requests the node has not yet finished (id -> job), which
// no direct client may register.
struct DirectRoutes {
  std::mutex mu;
  std::map<protocol::RequestId, Sender<protocol::TrainMsg>> map;
  std::map<protocol::RequestId, protocol::JobId> relayed;

  // Notes a coordinator frame: an InferRequest starts a relayed request, a
  // JobStop ends its job's.
  void note_coordinator_frame(const protocol::TrainMsg& m);
};

// The routing keys of a peer-routable frame (microbatch, gradient, the four
// inference tensor frames; a batch only when its lists agree).
struct PeerKeys {
  protocol::JobId job_id{protocol::JobId::from_bytes({})};
  uint64_t epoch = 0;
  uint32_t src_stage = 0;
  uint32_t dst_stage = 0;
  std::vector<protocol::RequestId> request_ids;  // inference frames only
};
std::optional<PeerKeys> peer_keys(const protocol::TrainMsg& m);

// A primitive_result over the cap (or unencodable) replaced by its Error
// reply; every other frame unchanged.
protocol::TrainMsg refuse_oversized_result(protocol::TrainMsg m);

std::expected<void, Disconnected> route_send(const Sender<protocol::TrainMsg>& outbound,
                                             DirectRoutes& direct,
                                             const std::optional<PeerLinkHandle>& peers,
                                             protocol::TrainMsg m);

// The send-only clone of a transport's routing inputs.
struct OutboundTransport {
  Sender<protocol::TrainMsg> outbound;
  std::shared_ptr<DirectRoutes> direct;
  std::optional<PeerLinkHandle> peers;

  std::expected<void, Disconnected> send(protocol::TrainMsg m) const {
    return route_send(outbound, *direct, peers, std::move(m));
  }
};

// QUORVANE_TEST_HOP_DELAY_MS as read: trimmed, one leading '+', digits; 0,
// empty, unparsable or overflowing mean no delay.
std::optional<std::chrono::milliseconds> parse_hop_delay(std::string_view text);

}  // namespace quorvane::node

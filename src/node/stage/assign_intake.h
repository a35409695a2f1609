// The wait for an assignment after the join offer: re-offers when idle or
// paced, answers the reachability challenge, and hands back the first
// assignment (plain or a stage hand-off) that passes the node's admission
// checks.
//
//   auto got = co_await wait_for_mesh_assign(t, offer, identity_seed);
//   if (!got) return got.error();
//   if (got->handoff) restore_from_checkpoint(got->assign);
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "node/transport/transport.h"
#include "protocol/mesh_assign.h"
#include "protocol/reach_sign.h"
#include "protocol/train_msg.h"

namespace quorvane::node {

// The reachability signature covers a domain tag, then the nonce.
using protocol::kReachSignDomain;
using protocol::reach_sign_preimage;

struct ReceivedAssign {
  protocol::MeshAssign assign;
  // Came inside a StageHandoff: the stage restores from a checkpoint.
  bool handoff = false;
};

struct IntakeTimings {
  // No frame for this long: re-offer.
  MonoDuration idle = std::chrono::seconds(300);
  // One second of a paced join's back-off (tests shorten it).
  MonoDuration second = std::chrono::seconds(1);
};

// Sends the join offer to the coordinator.
std::expected<void, Disconnected> send_offer(Transport& t, const protocol::TrainJoinOffer& offer);

asio::awaitable<std::expected<ReceivedAssign, std::string>> wait_for_mesh_assign(
    Transport& t, const protocol::TrainJoinOffer& offer,
    const std::array<uint8_t, 32>& identity_seed, IntakeTimings timings = {});

}  // namespace quorvane::node

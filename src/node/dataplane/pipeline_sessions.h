// Forward-secret tensor sessions with the pipeline neighbours: each end
// sends a fresh ephemeral X25519 key to its next and previous stage, waits
// for theirs (sorting every other frame with the pipeline wait's deferral
// rules, re-sending its own every tick), and derives one session per edge
// bound to both static keys, the job and the epoch.
//
//   auto s = co_await establish_pipeline_sessions(t, node_kp, assign, role,
//                                                 AutonomousWindow{watch, ceiling}, false, false);
//   if (!s) return s.error();        // SessionEnding, NeighbourChanged, ... or a timeout
//   auto frame = (*s->next_mut())->seal(aad, bytes);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <variant>

#include "crypto/keypair.h"
#include "node/dataplane/pipeline_recv.h"
#include "node/dataplane/stage_role.h"

namespace quorvane::node {

// The autonomous loop's window: its ending watch and liveness ceiling.
struct AutonomousWindow {
  EndingWatch watch;
  MonoDuration liveness_ceiling{};
};
// The client-driven loop's window: nothing times out until a call of the
// job arrives; meanwhile the loop is marked parked.
struct DrivenWindow {
  std::shared_ptr<HeartbeatState> heartbeat;
};
using WindowMode = std::variant<AutonomousWindow, DrivenWindow>;

struct HandshakeTimings {
  // Per neighbour (longer after a refresh that changed it).
  MonoDuration window = std::chrono::seconds(30);
  // The longest wait before the handshake is sent again.
  MonoDuration resend_tick = std::chrono::milliseconds(1500);
  // Frames the handshake's deferral list keeps.
  uint64_t max_deferred = 1024;
};

asio::awaitable<std::expected<PipelineSessions, StageError>> establish_pipeline_sessions(
    Transport& t, const crypto::Keypair& node_key, const MeshAssign& current, const StageRole& role,
    const WindowMode& mode, bool prev_changed, bool next_changed, HandshakeTimings timings = {});

}  // namespace quorvane::node

// The replica synchronisation exchange as one node performs it: every
// layer's deterministic subset sealed for each replica peer and sent, then
// reduced in 4096-index chunks with the peers' contributions as they arrive
// (a peer late for a chunk is left out of that chunk only), and written back
// into the stage.
//
//   SyncContext ctx{node_key, assign, role, *stage, t, inbox, sync_guard, slot, watch, step,
//                   *reducer};
//   if (auto r = co_await run_sparta_sync(ctx); !r) log(message(r.error()));
//
// Also the receive-side checks of an envelope, the sealed "QRS1" payload and
// the tie-weight guards.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "backend/core/stage.h"
#include "crypto/keypair.h"
#include "node/dataplane/frame_queues.h"
#include "node/dataplane/pipeline_recv.h"
#include "node/dataplane/stage_role.h"
#include "node/replica/reducer.h"

namespace quorvane::node {

using protocol::ReplicaSyncEnvelope;

// The most indices one layer's update may carry.
inline constexpr size_t kSubsetCap = 65536;

// Everything the exchange borrows from the stage driver.
struct SyncContext {
  const crypto::Keypair& node_key;
  const MeshAssign& assign;
  const StageRole& role;
  backend::Stage& stage;
  Transport& transport;
  ReplicaSyncInbox& inbox;
  // Keys (epoch, sender_step, src_replica, layer), kept across rounds.
  ReplayGuard& guard;
  RefreshSlot& slot;
  const EndingWatch& watch;
  uint64_t step = 0;
  replica::Reducer& reducer;
};

asio::awaitable<std::expected<void, StageError>> run_sparta_sync(SyncContext ctx);

struct SpartaAccepted {
  replica::Incoming incoming;
  uint32_t src_replica = 0;
};
struct SpartaKeep {};
struct SpartaDrop {};
using SpartaDecoded = std::variant<SpartaAccepted, SpartaKeep, SpartaDrop>;

// The checks an incoming envelope passes before it takes part in the
// reduction of `layer` (dropped ones are warned, apart from the three cheap
// identity checks).
SpartaDecoded decode_sparta_envelope(const crypto::Keypair& node_key, const MeshAssign& assign,
                                     const StageRole& role, ReplayGuard& guard, uint32_t layer,
                                     const ReplicaSyncEnvelope& env);

// "QRS1", the envelope's header fields and indices, then the value bytes.
std::vector<uint8_t> encode_replica_sync_payload(const ReplicaSyncEnvelope& env,
                                                 std::span<const uint8_t> values);
// The values of an opened payload whose header matches the envelope (raw
// f32, or the 8-bit payload when `quantized`); the first mismatch named.
std::expected<std::vector<float>, std::string> decode_replica_sync_payload(
    const ReplicaSyncEnvelope& env, std::span<const uint8_t> bytes, bool quantized);

// The peer transport's frame cap.
inline constexpr uint64_t kMaxMessageBytes = 16'777'216;
// A tied weight over 4,194,304 floats is not sent: warns and answers true
// (this end keeps its own weight).
bool tie_weight_over_cap(const MeshAssign& assign, uint32_t stage, uint64_t step, size_t floats);
// A sealed tie frame's length as u32, or "tie frame: ..." when it does not fit.
std::expected<uint32_t, StageError> tie_frame_length(uint64_t len);

}  // namespace quorvane::node

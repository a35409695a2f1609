// The stage's receive side of the pipeline: waits for the one tensor frame
// the stage loop needs next (a microbatch from the previous stage, or a
// gradient from the next) and sorts every other frame that arrives
// meanwhile: deferred and put back in arrival order, dropped (stale epoch,
// replay, session refusal, over half an inbound class), routed (replica
// sync to the inbox, assignments of the job to the refresh slot), or ending
// the wait (an ending frame, a neighbour change, the final step's wait).
//
//   auto env = co_await recv_grad_for(t, mb, bound, watch, inbox, slot, assign, sessions,
//                                     &grad_guard, stage_index);
//   if (!env) return env.error();   // SessionEnding, NeighbourChanged, ..., "recv gradient:
//   timeout"
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "crypto/tensor_session.h"
#include "node/dataplane/frame_queues.h"
#include "node/dataplane/stage_error.h"
#include "protocol/tensor_envelope.h"

namespace quorvane::node {

using protocol::TensorEnvelope;

// The stage's tensor sessions with its pipeline neighbours for one epoch
// (0 without neighbours); their keys are wiped when it is dropped.
struct PipelineSessions {
  std::optional<crypto::TensorSession> next;
  std::optional<crypto::TensorSession> prev;
  uint64_t epoch = 0;

  // "no established session with next stage (epoch {})" when absent.
  std::expected<crypto::TensorSession*, StageError> next_mut();
  std::expected<crypto::TensorSession*, StageError> prev_mut();
};

// The receive timeout: QUORVANE_PIPELINE_RECV_TIMEOUT_S (decimal seconds, an
// optional leading '+'), read at every use; 120 when unset, invalid or 0.
uint64_t pipeline_recv_timeout();

// The inputs of a wait's length.
struct RecvBound {
  std::optional<MonoDuration> extended_wait;
  std::optional<MonoTime> since;
  MonoDuration liveness_ceiling{};

  // Never shorter than the receive timeout; beyond it only up to the
  // extended wait, and never closer than 60 s to the liveness ceiling
  // counted from `since`.
  MonoDuration wait_from(MonoTime now) const;
};

// The last `capacity` admitted (epoch, microbatch, src, dst) keys.
class ReplayGuard {
 public:
  struct Key {
    uint64_t epoch = 0;
    uint64_t microbatch_id = 0;
    uint32_t src_stage = 0;
    uint32_t dst_stage = 0;
    bool operator==(const Key&) const = default;
  };
  explicit ReplayGuard(size_t capacity) : capacity_(capacity) {}
  // True (and recorded, evicting the oldest beyond capacity) for a new key.
  bool admit(const Key& k);

 private:
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  size_t capacity_;
  std::deque<Key> order_;
  std::unordered_set<Key, KeyHash> keys_;
};

enum class Want : uint8_t { kMicrobatch, kExactMicrobatch, kGradient };
std::string_view want_name(Want w);

struct PipelineFrame {
  bool gradient = false;
  TensorEnvelope envelope;
};

// Everything a wait borrows from the stage driver.
struct RecvContext {
  Transport& transport;
  const RecvBound& bound;
  const EndingWatch& watch;
  ReplicaSyncInbox& inbox;
  RefreshSlot& slot;
  const MeshAssign& current;
  const PipelineSessions& sessions;
  ReplayGuard* guard = nullptr;
  uint32_t stage = 0;
};

asio::awaitable<std::expected<PipelineFrame, StageError>> recv_pipeline_frame_for(
    RecvContext ctx, Want want, uint64_t want_microbatch);
asio::awaitable<std::expected<TensorEnvelope, StageError>> recv_microbatch_for(RecvContext ctx);
asio::awaitable<std::expected<TensorEnvelope, StageError>> recv_microbatch_exact_for(
    RecvContext ctx, uint64_t microbatch_id);
asio::awaitable<std::expected<TensorEnvelope, StageError>> recv_grad_for(RecvContext ctx,
                                                                         uint64_t microbatch_id);

// Without a guard, admit; otherwise the guard's answer, warning
// "pipeline: dropped replayed {name}" on a refusal.
bool admit_pipeline_frame(ReplayGuard* guard, const TensorEnvelope& env, std::string_view name);
// Whether the frame's session (prev for a microbatch, next for a gradient)
// would refuse its sequence number as a replay; counts and warns at powers
// of two of `refusals`.
bool refused_by_session(const PipelineSessions& sessions, const TensorEnvelope& env, bool gradient,
                        uint64_t& refusals);
// True (and warned) when the envelope's epoch is below the serving epoch.
bool stale_dropped(uint64_t serving_epoch, const TensorEnvelope& env, bool gradient);
// The client-driven loop's neighbour-change rule.
bool driven_wakes(const MeshAssign& current, const MeshAssign& slot);
// Logs the ran-out final step and gives FinalStepWaitElapsed.
FinalStepWaitElapsed final_step_wait_elapsed(const EndingWatch& watch, uint32_t stage,
                                             MonoDuration waited);

}  // namespace quorvane::node

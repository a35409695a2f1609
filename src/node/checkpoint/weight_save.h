// Writing a stage's state to the object store: named saves (a client's
// save-weights, adapter saves), checkpoint pairs (reducer state first as a
// ".reducer" sibling, then the weights whose receipt names it) and the
// periodic resume flush of a client-driven run. Every object goes through
// CheckpointCtx::put_sealed: sealed to the job's key, bound to its own key,
// receipted to the coordinator.
//
//   auto hex = co_await save_weights(stage, key, observer, ctx, assign, pos, {}, false);
//   auto out = co_await flush_checkpoint_pair(weights, ctx, assign, reducer_state, step);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/core/stage.h"
#include "node/checkpoint/checkpoint_ctx.h"

namespace quorvane::node::checkpoint {

// A stage's place in its job: stage index and replica index.
struct StagePosition {
  uint32_t stage_index = 0;
  uint32_t replica_index = 0;
};

// What the checkpoint code needs of a replica reducer: its state as bytes
// (nothing when it keeps none).
class ReducerState {
 public:
  virtual ~ReducerState() = default;
  virtual std::optional<std::vector<uint8_t>> snapshot_state() const = 0;
};
// Builds a fresh reducer for the job's reducer settings.
using MakeReducer = std::function<std::unique_ptr<ReducerState>(const protocol::ReducerSpec&)>;

// {job}/stage={stage}/replica={replica}/epoch={epoch}/step={step}.bin
std::string checkpoint_flush_key(const protocol::JobId& job, uint32_t stage, uint32_t replica,
                                 uint64_t epoch, uint64_t step);

// Snapshots (whole shard or LoRA adapter), seals in place, stores; the
// object's digest as 64 lower-case hex digits.
boost::asio::awaitable<CkptResult<std::string>> save_weights(
    backend::Stage& stage, std::string key, WriteObserver observer, const CheckpointCtx& ctx,
    const protocol::MeshAssign& assign, StagePosition pos, std::optional<ObjectDigest> sibling,
    bool lora_only);

// Seals the reducer state whole and stores it at `weight_key` + ".reducer".
boost::asio::awaitable<CkptResult<ObjectDigest>> flush_reducer_state_for_uri(
    std::vector<uint8_t> state, const CheckpointCtx& ctx, std::string weight_key,
    WriteObserver observer, protocol::JobId job_id, StagePosition pos);

struct FlushOutcome {
  ObjectDigest digest;                  // the weight object's
  std::optional<ObjectDigest> sibling;  // the reducer state's, when it was written
};

// The reducer state first (a failure only leaves the weight unpaired), then
// the weights. Logged ("checkpoint flushed" / "checkpoint flush failed"),
// and a failed weight write is returned as the error it is.
boost::asio::awaitable<CkptResult<FlushOutcome>> flush_pair_to_uri(
    std::vector<uint8_t> weights, const CheckpointCtx& ctx, std::string key, WriteObserver observer,
    std::optional<std::vector<uint8_t>> reducer_state, protocol::JobId job_id, StagePosition pos,
    uint64_t step);

// flush_pair_to_uri at the assignment's checkpoint key for `step`.
boost::asio::awaitable<CkptResult<FlushOutcome>> flush_checkpoint_pair(
    std::vector<uint8_t> weights, const CheckpointCtx& ctx, const protocol::MeshAssign& assign,
    std::optional<std::vector<uint8_t>> reducer_state, uint64_t step);

// Whether the driven resume flush runs after `completed` steps.
bool driven_flush_due(const protocol::MeshAssign& assign, uint64_t completed);

// The periodic checkpoint of a client-driven run at its resume key. Nothing
// (false) when not due; true when written; its failure is logged and
// returned, and the caller carries on with the run.
boost::asio::awaitable<CkptResult<bool>> driven_resume_flush(backend::Stage& stage,
                                                             const CheckpointCtx& ctx,
                                                             const protocol::MeshAssign& assign,
                                                             const ReducerState* reducer,
                                                             uint64_t completed);

}  // namespace quorvane::node::checkpoint

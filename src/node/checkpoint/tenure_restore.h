// The restores a tenure needs besides the plain weight shard: the job's
// trainable LoRA adapter and a QLoRA adapter, the reducer state that
// travels beside a weight checkpoint, an assignment's restore followed by a
// fresh checkpoint of what was restored, and a client-driven rollback.
//
//   auto state = co_await restore_assigned_and_mark(stage, ctx, assign, make_reducer);
//   if (!state) warn("handoff restore failed — ...", restore_refusal_kind(state.error()));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <vector>

#include "backend/core/stage.h"
#include "backend/core/tensor.h"
#include "node/checkpoint/checkpoint_ctx.h"
#include "node/checkpoint/weight_save.h"

namespace quorvane::node::checkpoint {

boost::asio::awaitable<CkptResult<void>> restore_trainable_lora_from_store(
    backend::Stage& stage, const CheckpointCtx& ctx, protocol::ShardObject obj);

// The digest is checked before the format (a QLoRA adapter must be sealed).
boost::asio::awaitable<CkptResult<void>> restore_qlora_adapter(backend::Stage& stage,
                                                               const CheckpointCtx& ctx,
                                                               protocol::ShardObject obj);

// Nothing (Absent), or the sibling's bytes verified against the decision's
// digest; a sibling missing from the store is SiblingRefused::Missing.
boost::asio::awaitable<CkptResult<std::optional<std::vector<uint8_t>>>> restore_reducer_state(
    const CheckpointCtx& ctx, std::string weight_uri,
    std::optional<protocol::ReducerSibling> decision);

// Restores the assignment's weight (with its adapter or its reducer state)
// and, unless an adapter took part or the weights are a fresh import, writes
// the restored state as a checkpoint pair at the assignment's start step. A
// failed checkpoint write fails the call. Returns the reducer state read.
boost::asio::awaitable<CkptResult<std::optional<std::vector<uint8_t>>>> restore_assigned_and_mark(
    backend::Stage& stage, const CheckpointCtx& ctx, const protocol::MeshAssign& assign,
    const MakeReducer& make_reducer);

// What the rollback needs of the stage's adapter settings.
struct StageLora {
  std::optional<backend::LoraConfig> lora;  // absent: the stage trains no LoRA
  bool qlora = false;
};

boost::asio::awaitable<CkptResult<void>> restore_rollback(backend::Stage& stage,
                                                          const protocol::MeshAssign& assign,
                                                          const CheckpointCtx* ctx,
                                                          StageLora settings);

}  // namespace quorvane::node::checkpoint

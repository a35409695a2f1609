#include "node/checkpoint/weight_save.h"

#include <fmt/format.h>

#include "crypto/sealed_shard.h"
#include "node/checkpoint/events.h"
#include "store/object_key.h"

namespace quorvane::node::checkpoint {
namespace {

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

StagePosition position_of(const protocol::MeshAssign& a) {
  return {a.stage.stage_index, a.stage.replica_index};
}

}  // namespace

std::string checkpoint_flush_key(const protocol::JobId& job, uint32_t stage, uint32_t replica,
                                 uint64_t epoch, uint64_t step) {
  return fmt::format("{}/stage={}/replica={}/epoch={}/step={}.bin", job.to_string(), stage, replica,
                     epoch, step);
}

boost::asio::awaitable<CkptResult<std::string>> save_weights(
    backend::Stage& stage, std::string key, WriteObserver observer, const CheckpointCtx& ctx,
    const protocol::MeshAssign& assign, StagePosition pos, std::optional<ObjectDigest> sibling,
    bool lora_only) {
  bool shard_without_sync = false;
  if (assign.stage.serving_source && lora_only) {
    auto parsed = store::parse_node_object_key(key);
    shard_without_sync = parsed && std::holds_alternative<store::ResumeShape>(parsed->shape);
  }
  std::vector<uint8_t> snapshot;
  if (shard_without_sync) {
    auto s = stage.snapshot_shard();
    if (!s) co_return fail(CkptError(s.error()).wrap("snapshot_shard"));
    snapshot = std::move(*s);
  } else if (lora_only) {
    auto s = stage.snapshot_lora();
    if (!s) co_return fail_text(fmt::format("snapshot_lora: {}", s.error().debug()));
    snapshot = std::move(*s);
  } else {
    if (auto r = stage.sync_training_state(); !r)
      co_return fail(CkptError(r.error()).wrap("sync_training_state"));
    auto s = stage.snapshot_shard();
    if (!s) co_return fail(CkptError(s.error()).wrap("snapshot_shard"));
    snapshot = std::move(*s);
  }
  if (observer) observer(ProgressSeal{snapshot.size()});
  auto sealed = Sealed::seal_in_place(ctx.dek.bytes(), key, std::move(snapshot));
  if (!sealed) co_return fail(std::move(sealed.error()).wrap("weights seal"));
  uint64_t total = sealed->total();
  auto digest = co_await ctx.put_sealed(std::move(*sealed), key, observer, assign.job_id,
                                        pos.stage_index, pos.replica_index, sibling);
  if (!digest) co_return fail(std::move(digest.error()).wrap("weights save"));
  emit(Level::kInfo, "weights saved",
       {{"key", key},
        {"bytes", std::to_string(total)},
        {"lora_only", lora_only ? "true" : "false"}});
  co_return digest->to_hex();
}

boost::asio::awaitable<CkptResult<ObjectDigest>> flush_reducer_state_for_uri(
    std::vector<uint8_t> state, const CheckpointCtx& ctx, std::string weight_key,
    WriteObserver observer, protocol::JobId job_id, StagePosition pos) {
  std::string key = weight_key + ".reducer";
  if (observer) observer(ProgressSeal{state.size()});
  auto sealed = crypto::seal_shard(ctx.dek.bytes(), bytes_of(key), state);
  if (!sealed) co_return fail(CkptError(sealed.error()).wrap("reducer seal"));
  auto digest = co_await ctx.put_sealed(Sealed::whole(std::move(*sealed)), key, observer, job_id,
                                        pos.stage_index, pos.replica_index, std::nullopt);
  if (!digest) co_return fail(std::move(digest.error()).wrap("reducer-state flush"));
  co_return *digest;
}

boost::asio::awaitable<CkptResult<FlushOutcome>> flush_pair_to_uri(
    std::vector<uint8_t> weights, const CheckpointCtx& ctx, std::string key, WriteObserver observer,
    std::optional<std::vector<uint8_t>> reducer_state, protocol::JobId job_id, StagePosition pos,
    uint64_t step) {
  std::optional<ObjectDigest> sibling;
  if (reducer_state) {
    auto s = co_await flush_reducer_state_for_uri(std::move(*reducer_state), ctx, key, observer,
                                                  job_id, pos);
    if (s)
      sibling = *s;
    else
      emit(Level::kWarn, "reducer-state flush failed — the weight is written unpaired",
           {{"error", s.error().message()}, {"step", std::to_string(step)}});
  }
  if (observer) observer(ProgressSeal{weights.size()});
  auto sealed = crypto::seal_shard(ctx.dek.bytes(), bytes_of(key), weights);
  weights.clear();
  weights.shrink_to_fit();
  CkptResult<ObjectDigest> digest = fail_text("unset");
  uint64_t total = 0;
  if (!sealed) {
    digest = fail(CkptError(sealed.error()).wrap("checkpoint seal"));
  } else {
    total = sealed->size();
    digest = co_await ctx.put_sealed(Sealed::whole(std::move(*sealed)), key, observer, job_id,
                                     pos.stage_index, pos.replica_index, sibling);
    if (!digest) digest = fail(std::move(digest.error()).wrap("checkpoint flush"));
  }
  if (!digest) {
    emit(Level::kWarn, "checkpoint flush failed",
         {{"error", digest.error().message()}, {"step", std::to_string(step)}});
    co_return fail(digest.error());
  }
  emit(Level::kInfo, "checkpoint flushed",
       {{"uri", key}, {"bytes", std::to_string(total)}, {"paired", sibling ? "true" : "false"}});
  co_return FlushOutcome{*digest, sibling};
}

boost::asio::awaitable<CkptResult<FlushOutcome>> flush_checkpoint_pair(
    std::vector<uint8_t> weights, const CheckpointCtx& ctx, const protocol::MeshAssign& assign,
    std::optional<std::vector<uint8_t>> reducer_state, uint64_t step) {
  StagePosition pos = position_of(assign);
  std::string key =
      checkpoint_flush_key(assign.job_id, pos.stage_index, pos.replica_index, assign.epoch, step);
  WriteObserver ignore = [](const WriteProgress&) {};
  co_return co_await flush_pair_to_uri(std::move(weights), ctx, key, ignore,
                                       std::move(reducer_state), assign.job_id, pos, step);
}

bool driven_flush_due(const protocol::MeshAssign& assign, uint64_t completed) {
  auto every = assign.checkpoint.flush_every_steps;
  if (!every || *every == 0 || completed == 0) return false;
  uint64_t global = assign.start_step + completed;
  if (global < assign.start_step) global = UINT64_MAX;
  return global % *every == 0;
}

boost::asio::awaitable<CkptResult<bool>> driven_resume_flush(backend::Stage& stage,
                                                             const CheckpointCtx& ctx,
                                                             const protocol::MeshAssign& assign,
                                                             const ReducerState* reducer,
                                                             uint64_t completed) {
  if (!driven_flush_due(assign, completed)) co_return false;
  uint64_t global = assign.start_step + completed;
  if (global < assign.start_step) global = UINT64_MAX;
  StagePosition pos = position_of(assign);
  bool adapter = assign.model.lora.has_value();
  std::string key = store::resume_shard_uri(assign.job_id.to_string(), adapter, assign.epoch,
                                            global, pos.stage_index, pos.replica_index);
  WriteObserver ignore = [](const WriteProgress&) {};
  auto fields = [&](const CkptError& e) {
    return std::vector<std::pair<std::string, std::string>>{{"error", e.message()},
                                                            {"epoch", std::to_string(assign.epoch)},
                                                            {"step", std::to_string(global)}};
  };
  if (adapter) {
    auto r = co_await save_weights(stage, key, ignore, ctx, assign, pos, std::nullopt, true);
    if (!r) {
      emit(Level::kWarn, "driven periodic adapter checkpoint failed", fields(r.error()));
      co_return fail(r.error());
    }
    co_return true;
  }
  std::vector<uint8_t> snapshot;
  {
    CkptResult<std::vector<uint8_t>> snap = fail_text("unset");
    if (auto r = stage.sync_training_state(); !r) {
      snap = fail(CkptError(r.error()).wrap("sync_training_state"));
    } else if (auto s = stage.snapshot_shard(); !s) {
      snap = fail(CkptError(s.error()).wrap("snapshot_shard"));
    } else {
      snap = std::move(*s);
    }
    if (!snap) {
      emit(Level::kWarn, "driven periodic checkpoint failed: snapshot", fields(snap.error()));
      co_return fail(snap.error());
    }
    snapshot = std::move(*snap);
  }
  std::optional<std::vector<uint8_t>> state;
  if (reducer) state = reducer->snapshot_state();
  auto r = co_await flush_pair_to_uri(std::move(snapshot), ctx, key, ignore, std::move(state),
                                      assign.job_id, pos, global);
  if (!r) co_return fail(r.error());
  co_return true;
}

}  // namespace quorvane::node::checkpoint

#include "node/checkpoint/tenure_restore.h"

#include <fmt/format.h>

#include "node/checkpoint/events.h"
#include "node/checkpoint/restore.h"
#include "node/checkpoint/serving_cache.h"

namespace quorvane::node::checkpoint {

boost::asio::awaitable<CkptResult<void>> restore_trainable_lora_from_store(
    backend::Stage& stage, const CheckpointCtx& ctx, protocol::ShardObject obj) {
  auto expected = recorded_digest(obj, kKindLoraAdapter);
  if (!expected) co_return fail(expected.error());
  std::string kind(kKindLoraAdapter);
  std::shared_ptr<ReadSizedHook> no_hook;
  auto read = co_await read_sealed(*expected, kind, no_hook, ctx, obj, true);
  if (!read) co_return fail(read.error());
  if (auto r = stage.restore_lora_trainable(read->plain); !r)
    co_return fail_text(fmt::format("restore_lora_trainable: {}", r.error().debug()));
  emit(Level::kInfo, "trainable LoRA adapter restored from store",
       {{"uri", obj.uri},
        {"bytes", std::to_string(read->sealed_bytes)},
        {"digest", expected->to_hex()}});
  co_return CkptResult<void>{};
}

boost::asio::awaitable<CkptResult<void>> restore_qlora_adapter(backend::Stage& stage,
                                                               const CheckpointCtx& ctx,
                                                               protocol::ShardObject obj) {
  auto expected = recorded_digest(obj, kKindLoraAdapter);
  if (!expected) co_return fail(expected.error());
  if (obj.format != ObjectFormat::kSealed)
    co_return fail(UnsupportedObjectFormat{obj.uri, std::string(kKindLoraAdapter), obj.format});
  std::string kind(kKindLoraAdapter);
  std::shared_ptr<ReadSizedHook> no_hook;
  auto read = co_await read_sealed(*expected, kind, no_hook, ctx, obj, true);
  if (!read) co_return fail(read.error());
  if (auto r = stage.restore_shard(read->plain); !r)
    co_return fail(CkptError(r.error()).wrap("restore_shard"));
  emit(Level::kInfo, "QLoRA adapter restored from store",
       {{"uri", obj.uri},
        {"bytes", std::to_string(read->sealed_bytes)},
        {"digest", expected->to_hex()}});
  co_return CkptResult<void>{};
}

boost::asio::awaitable<CkptResult<std::optional<std::vector<uint8_t>>>> restore_reducer_state(
    const CheckpointCtx& ctx, std::string weight_uri,
    std::optional<protocol::ReducerSibling> decision) {
  using Out = std::optional<std::vector<uint8_t>>;
  auto sibling = sibling_read(weight_uri, decision);
  if (!sibling) co_return fail(sibling.error());
  if (!*sibling) co_return Out();
  protocol::ShardObject obj{weight_uri + ".reducer", ObjectFormat::kSealed, **sibling};
  std::string kind(kKindReducerState);
  std::shared_ptr<ReadSizedHook> no_hook;
  auto read = co_await read_sealed(**sibling, kind, no_hook, ctx, obj, true);
  if (!read) {
    const auto* s = read.error().find<store::StoreError>();
    if (s && s->kind == store::StoreError::Kind::kNotFound)
      co_return fail(SiblingRefused{SiblingRefused::Kind::kMissing, obj.uri});
    co_return fail(read.error());
  }
  emit(Level::kInfo, "reducer state restored, verified against its weight's record",
       {{"uri", obj.uri},
        {"digest", (*sibling)->to_hex()},
        {"bytes", std::to_string(read->sealed_bytes)},
        {"state_bytes", std::to_string(read->plain.size())}});
  co_return Out(std::move(read->plain));
}

boost::asio::awaitable<CkptResult<std::optional<std::vector<uint8_t>>>> restore_assigned_and_mark(
    backend::Stage& stage, const CheckpointCtx& ctx, const protocol::MeshAssign& assign,
    const MakeReducer& make_reducer) {
  using Out = std::optional<std::vector<uint8_t>>;
  const auto& sa = assign.stage;
  if (!sa.param_shard) co_return fail_text("the assignment names no weight object to restore");
  const protocol::ShardObject& weight = *sa.param_shard;
  if (auto ok = refuse_undecidable_restore(weight, sa.adapter_shard, sa.param_reducer); !ok)
    co_return fail(ok.error());
  bool weight_is_adapter = weight.uri.find("/adapters/") != std::string::npos;
  Out state;
  if (sa.adapter_shard) {
    auto r =
        co_await restore_from_store_within(stage, ctx, weight, std::nullopt, nullptr, false, false);
    if (!r) co_return fail(r.error());
    auto a = co_await restore_trainable_lora_from_store(stage, ctx, *sa.adapter_shard);
    if (!a) co_return fail(a.error());
  } else if (weight_is_adapter) {
    auto a = co_await restore_trainable_lora_from_store(stage, ctx, weight);
    if (!a) co_return fail(a.error());
  } else {
    auto s = co_await restore_reducer_state(ctx, weight.uri, sa.param_reducer);
    if (!s) co_return fail(s.error());
    state = std::move(*s);
    auto r =
        co_await restore_from_store_within(stage, ctx, weight, std::nullopt, nullptr, false, false);
    if (!r) co_return fail(r.error());
  }
  bool adapter_took_part = sa.adapter_shard.has_value() || weight_is_adapter;
  if (!adapter_took_part && !is_fresh_import(assign, weight)) {
    auto snap = stage.snapshot_shard();
    if (!snap) co_return fail(CkptError(snap.error()).wrap("post-restore snapshot"));
    Out pair_state = state;
    if (!pair_state && make_reducer) {
      if (auto fresh = make_reducer(assign.optimizer.reducer)) pair_state = fresh->snapshot_state();
    }
    auto flushed = co_await flush_checkpoint_pair(std::move(*snap), ctx, assign,
                                                  std::move(pair_state), assign.start_step);
    if (!flushed) co_return fail(flushed.error());
  }
  co_return state;
}

boost::asio::awaitable<CkptResult<void>> restore_rollback(backend::Stage& stage,
                                                          const protocol::MeshAssign& assign,
                                                          const CheckpointCtx* ctx,
                                                          StageLora settings) {
  if (!assign.rollback) co_return fail_text("a rollback restore of an assignment with no rollback");
  if (!settings.lora) co_return fail_text("a rollback marker on a stage that trains no LoRA");
  if (auto r = stage.reset_optimizer(); !r)
    co_return fail(CkptError(r.error()).wrap("reset_optimizer"));
  const auto& adapter = assign.stage.adapter_shard;
  if (!adapter) {
    if (assign.rollback->step != 0)
      co_return fail_text(
          fmt::format("a rollback to step {} names no object to restore", assign.rollback->step));
    if (auto r = stage.enable_lora(*settings.lora); !r)
      co_return fail(CkptError(r.error()).wrap("enable_lora"));
    co_return CkptResult<void>{};
  }
  if (!ctx) co_return fail_text("a rollback restore with no checkpoint context");
  if (settings.qlora) co_return co_await restore_qlora_adapter(stage, *ctx, *adapter);
  co_return co_await restore_trainable_lora_from_store(stage, *ctx, *adapter);
}

}  // namespace quorvane::node::checkpoint

// The single entry through which a stage's weights (or only its trainable
// LoRA adapter) come back from one stored object, and the small pieces the
// other restore paths share: the pre-flight refusal of undecidable restores,
// the reducer-sibling decision, the classification of a failed restore and
// the check of a client load's object key.
//
//   if (auto ok = refuse_undecidable_restore(weight, adapter, decision); !ok) ...
//   auto r = co_await restore_from_store_within(stage, ctx, weight, deadline, hook, false, false);
//   if (!r) warn("...", restore_refusal_kind(r.error()));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "backend/core/stage.h"
#include "node/checkpoint/checkpoint_ctx.h"

namespace quorvane::node::checkpoint {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Restores one object into the stage. Exactly one source is read; a
// refusal never falls back to another format or to the base weights.
boost::asio::awaitable<CkptResult<void>> restore_from_store_within(
    backend::Stage& stage, const CheckpointCtx& ctx, protocol::ShardObject obj, Deadline deadline,
    std::shared_ptr<ReadSizedHook> hook, bool lora_only, bool use_cache);

boost::asio::awaitable<CkptResult<void>> restore_from_store(backend::Stage& stage,
                                                            const CheckpointCtx& ctx,
                                                            protocol::ShardObject obj,
                                                            bool lora_only, bool use_cache);

// Refuses, before anything is read, a restore whose objects lack a usable
// digest, an adapter that is not sealed, or a weight with no sibling decision.
CkptResult<void> refuse_undecidable_restore(
    const protocol::ShardObject& weight, const std::optional<protocol::ShardObject>& adapter,
    const std::optional<protocol::ReducerSibling>& decision);

// No sibling (Absent), the sibling's digest (Present), or a refusal: no
// decision (Undecided) or an all-zero digest (Placeholder, "{uri}.reducer").
CkptResult<std::optional<ObjectDigest>> sibling_read(
    std::string_view weight_uri, const std::optional<protocol::ReducerSibling>& decision);

// "sibling_undecided", "sibling_missing", "digest_missing",
// "digest_placeholder", "digest_mismatch", "format_mismatch",
// "unsupported_format", "plaintext_refused", "not_found" or "other".
std::string_view restore_refusal_kind(const CkptError& e);

struct LoadTarget {
  uint64_t version = 0;
  bool adapter = false;
};
// A client's load must name a sealed, versioned save of this job and stage.
CkptResult<LoadTarget> load_target(const protocol::ShardObject& obj, const protocol::JobId& job,
                                   uint32_t stage_index);

}  // namespace quorvane::node::checkpoint

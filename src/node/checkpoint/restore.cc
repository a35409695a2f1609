#include "node/checkpoint/restore.h"

#include <fmt/format.h>

#include "node/checkpoint/events.h"
#include "node/checkpoint/serving_cache.h"
#include "node/checkpoint/stream_file.h"
#include "store/object_key.h"

namespace quorvane::node::checkpoint {

boost::asio::awaitable<CkptResult<void>> restore_from_store_within(
    backend::Stage& stage, const CheckpointCtx& ctx, protocol::ShardObject obj, Deadline deadline,
    std::shared_ptr<ReadSizedHook> hook, bool lora_only, bool use_cache) {
  if (lora_only) {
    auto expected = recorded_digest(obj, kKindLoraAdapter);
    if (!expected) co_return fail(expected.error());
    std::string mutation = "restore_lora_trainable";
    std::string kind(kKindLoraAdapter);
    auto reader = read_sealed(*expected, kind, hook, ctx, obj, true);
    auto read = co_await within_budget<SealedRead>(mutation, deadline, std::move(reader));
    if (!read) co_return fail(read.error());
    if (auto r = stage.restore_lora_trainable(read->plain); !r)
      co_return fail_text(fmt::format("restore_lora_trainable: {}", r.error().debug()));
    emit(Level::kInfo, "shard restored from store",
         {{"uri", obj.uri}, {"bytes", std::to_string(read->sealed_bytes)}, {"lora_only", "true"}});
    co_return CkptResult<void>{};
  }
  if (deadline && obj.format != ObjectFormat::kSealed)
    co_return fail_text(fmt::format("{} {}: a budgeted load reads only a sealed object, not {}",
                                    kKindWeightShard, obj.uri, format_name(obj.format)));
  switch (obj.format) {
    case ObjectFormat::kSealed: {
      auto expected = recorded_digest(obj, kKindWeightShard);
      if (!expected) co_return fail(expected.error());
      std::string mutation = "restore";
      std::string kind(kKindWeightShard);
      auto reader = read_sealed(*expected, kind, hook, ctx, obj, false);
      auto read = co_await within_budget<SealedRead>(mutation, deadline, std::move(reader));
      if (!read) co_return fail(read.error());
      if (auto r = stage.restore_shard(read->plain); !r)
        co_return fail(CkptError(r.error()).wrap("restore_shard"));
      emit(Level::kInfo, "shard restored from store",
           {{"uri", obj.uri},
            {"bytes", std::to_string(read->sealed_bytes)},
            {"lora_only", "false"},
            {"digest", expected->to_hex()}});
      co_return CkptResult<void>{};
    }
    case ObjectFormat::kPlaintextArtifact: {
      auto expected = recorded_digest(obj, kKindPlaintextArtifact);
      if (!expected) co_return fail(expected.error());
      co_return restore_plaintext_artifact(stage, ctx, obj.uri, *expected);
    }
    case ObjectFormat::kSealedStream:
      break;
  }
  auto expected = recorded_digest(obj, kKindWeightShard);
  if (!expected) co_return fail(expected.error());
  co_return co_await restore_stream(stage, ctx, obj.uri, use_cache, *expected, hook);
}

boost::asio::awaitable<CkptResult<void>> restore_from_store(backend::Stage& stage,
                                                            const CheckpointCtx& ctx,
                                                            protocol::ShardObject obj,
                                                            bool lora_only, bool use_cache) {
  co_return co_await restore_from_store_within(stage, ctx, std::move(obj), std::nullopt, nullptr,
                                               lora_only, use_cache);
}

namespace {

std::string_view weight_kind(const protocol::ShardObject& w) {
  return w.format == ObjectFormat::kPlaintextArtifact ? kKindPlaintextArtifact : kKindWeightShard;
}

CkptResult<void> check_adapter(const protocol::ShardObject& a) {
  if (auto d = recorded_digest(a, kKindLoraAdapter); !d) return fail(d.error());
  if (a.format != ObjectFormat::kSealed)
    return fail(UnsupportedObjectFormat{a.uri, std::string(kKindLoraAdapter), a.format});
  return {};
}

}  // namespace

CkptResult<void> refuse_undecidable_restore(
    const protocol::ShardObject& weight, const std::optional<protocol::ShardObject>& adapter,
    const std::optional<protocol::ReducerSibling>& decision) {
  if (adapter) {
    if (auto d = recorded_digest(weight, weight_kind(weight)); !d) return fail(d.error());
    return check_adapter(*adapter);
  }
  if (weight.uri.find("/adapters/") != std::string::npos) return check_adapter(weight);
  if (auto s = sibling_read(weight.uri, decision); !s) return fail(s.error());
  if (auto d = recorded_digest(weight, weight_kind(weight)); !d) return fail(d.error());
  return {};
}

CkptResult<std::optional<ObjectDigest>> sibling_read(
    std::string_view weight_uri, const std::optional<protocol::ReducerSibling>& decision) {
  if (!decision)
    return fail(SiblingRefused{SiblingRefused::Kind::kUndecided, std::string(weight_uri)});
  const auto* present = std::get_if<ObjectDigest>(&*decision);
  if (!present) return std::optional<ObjectDigest>();
  if (present->bytes == std::array<uint8_t, 32>{})
    return fail(
        DigestRefused::placeholder(std::string(weight_uri) + ".reducer", kKindReducerState));
  return std::optional<ObjectDigest>(*present);
}

std::string_view restore_refusal_kind(const CkptError& e) {
  if (const auto* s = e.find<SiblingRefused>())
    return s->kind == SiblingRefused::Kind::kUndecided ? "sibling_undecided" : "sibling_missing";
  if (const auto* d = e.find<DigestRefused>()) {
    switch (d->kind) {
      case DigestRefused::Kind::kMissing:
        return "digest_missing";
      case DigestRefused::Kind::kPlaceholder:
        return "digest_placeholder";
      case DigestRefused::Kind::kMismatch:
        return "digest_mismatch";
    }
  }
  if (e.find<FormatMismatch>()) return "format_mismatch";
  if (e.find<UnsupportedObjectFormat>()) return "unsupported_format";
  if (e.find<PlaintextRefused>()) return "plaintext_refused";
  if (const auto* s = e.find<store::StoreError>())
    if (s->kind == store::StoreError::Kind::kNotFound) return "not_found";
  return "other";
}

CkptResult<LoadTarget> load_target(const protocol::ShardObject& obj, const protocol::JobId& job,
                                   uint32_t stage_index) {
  using K = LoadObjectRefused::Kind;
  if (obj.format != ObjectFormat::kSealed)
    return fail(LoadObjectRefused{K::kNotSealed, 0, 0, obj.format});
  auto parsed = store::parse_node_object_key(obj.uri);
  const auto* named = parsed ? std::get_if<store::NamedShape>(&parsed->shape) : nullptr;
  if (!named || parsed->reducer) return fail(LoadObjectRefused{K::kNotAVersionedSave});
  if (parsed->job != job.to_string()) return fail(LoadObjectRefused{K::kOtherJob});
  if (parsed->stage != stage_index)
    return fail(LoadObjectRefused{K::kOtherStage, parsed->stage, stage_index});
  return LoadTarget{named->version, named->adapters};
}

}  // namespace quorvane::node::checkpoint

#include "node/checkpoint/media_towers.h"

#include <fmt/format.h>

#include "models/arch_spec.h"
#include "node/checkpoint/events.h"

namespace quorvane::node::checkpoint {

boost::asio::awaitable<CkptResult<MediaTowers>> restore_media_towers(
    const CheckpointCtx& ctx, const protocol::MeshAssign& assign, const TowerBuilders& builders) {
  const auto& vision_obj = assign.stage.vision_shard;
  const auto& audio_obj = assign.stage.audio_shard;
  if (!vision_obj && !audio_obj) co_return MediaTowers{};
  if (!assign.model.arch_spec_json) co_return fail_text("media serving needs arch_spec_json");
  auto arch = models::ArchSpec::from_json(*assign.model.arch_spec_json);
  if (!arch) co_return fail_text(fmt::format("arch_spec_json parse: {}", arch.error().message()));
  std::optional<SealedRead> vision_bytes, audio_bytes;
  if (vision_obj) {
    auto d = recorded_digest(*vision_obj, kKindVisionTower);
    if (!d) co_return fail(d.error());
    if (!arch->vision) co_return fail_text("vision_shard set but arch has no vision spec");
    std::string kind(kKindVisionTower);
    std::shared_ptr<ReadSizedHook> no_hook;
    auto r = co_await read_sealed(*d, kind, no_hook, ctx, *vision_obj, true);
    if (!r) co_return fail(r.error());
    vision_bytes = std::move(*r);
  }
  if (audio_obj) {
    auto d = recorded_digest(*audio_obj, kKindAudioTower);
    if (!d) co_return fail(d.error());
    if (!arch->audio) co_return fail_text("audio_shard set but arch has no audio spec");
    std::string kind(kKindAudioTower);
    std::shared_ptr<ReadSizedHook> no_hook;
    auto r = co_await read_sealed(*d, kind, no_hook, ctx, *audio_obj, true);
    if (!r) co_return fail(r.error());
    audio_bytes = std::move(*r);
  }
  MediaTowers out;
  if (vision_bytes) {
    if (!builders.vision) co_return fail_text("build vision tower: no vision tower builder");
    auto t = builders.vision(*arch, vision_bytes->plain);
    if (!t) co_return fail(CkptError(t.error()).wrap("build vision tower"));
    out.vision = std::move(*t);
    emit(Level::kInfo, "vision tower restored from store",
         {{"uri", vision_obj->uri}, {"bytes", std::to_string(vision_bytes->sealed_bytes)}});
  }
  if (audio_bytes) {
    if (!builders.audio) co_return fail_text("build audio tower: no audio tower builder");
    auto t = builders.audio(*arch, audio_bytes->plain);
    if (!t) co_return fail(CkptError(t.error()).wrap("build audio tower"));
    out.audio = std::move(*t);
    emit(Level::kInfo, "audio tower restored from store",
         {{"uri", audio_obj->uri}, {"bytes", std::to_string(audio_bytes->sealed_bytes)}});
  }
  co_return out;
}

}  // namespace quorvane::node::checkpoint

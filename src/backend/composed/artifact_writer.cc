// The native serving artifact writer's call order and refusals.
#include "backend/composed/artifact_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "backend/artifact/artifact_key.h"

namespace quorvane::backend::composed {

Result<void> write_native_serve_artifact(const ComposedStage& stage, const std::string& path,
                                         const BuilderFactory& make_builder,
                                         const BlockSource& fetch, const FinalCheck& check,
                                         const ArtifactBuildOptions& options) {
  const models::ArchSpec& spec = stage.spec();
  const uint64_t n = spec.num_blocks, total = n + 2;
  const uint32_t start = options.start, end = options.end;
  if (n >= 0xFFFFFFFEull || start >= end || end > total) {
    return std::unexpected(BackendError::io(fmt::format(
        "artifact build: blocks {}..{} are not a non-empty range of 0..{}", start, end, total)));
  }
  const InferConfig cfg = stage.infer_cfg();
  if (auto ok = artifact::refuse_byte_knobs(cfg); !ok)
    return std::unexpected(BackendError(ok.error()));
  const bool has_experts =
      std::any_of(spec.blocks.begin(), spec.blocks.end(),
                  [](const models::BlockSpec& b) { return b.moe.has_value(); });
  if (auto ok = cfg.check_weights(has_experts); !ok) return std::unexpected(ok.error());
  const uint64_t first_layer = start > 0 ? start - 1 : 0;
  const uint64_t end_layer = std::min<uint64_t>(end, n + 1) - 1;
  auto arch = spec.to_json();
  if (!arch) {
    return std::unexpected(
        BackendError::io(fmt::format("artifact capture: arch json: {}", arch.error().message())));
  }
  auto get = [&](uint32_t b) -> Result<BlockParams> {
    auto p = fetch(b);
    if (!p)
      return std::unexpected(
          BackendError::io(fmt::format("artifact build block {}: {}", b, p.error())));
    return std::move(*p);
  };
  EndsRecord ends;
  ends.hidden_dim = spec.hidden_dim;
  ends.vocab_size = spec.vocab_size;
  ends.embed_scale = spec.gemma && spec.gemma->scale_embeddings
                         ? std::sqrt(static_cast<float>(spec.hidden_dim))
                         : 1.0f;
  ends.eps = spec.norm_eps.value_or(1e-5f);
  ends.rmsnorm_offset_one = spec.rmsnorm_offset_one.value_or(false);
  ends.tie_word_embeddings = spec.tie_word_embeddings.value_or(false);

  auto builder = make_builder(has_experts, cfg);
  if (!builder) return std::unexpected(builder.error());
  HybridStreamBuilder& b = **builder;
  if (auto ok = b.declare_depth(static_cast<uint32_t>(n)); !ok) return ok;
  if (auto ok = b.capture_to(path, *arch, options); !ok) return ok;
  std::optional<BlockParams> embedding;
  if (end == total) {
    if (ends.tie_word_embeddings) {
      auto e = get(0);
      if (!e) return std::unexpected(e.error());
      embedding = std::move(*e);
    }
    auto head = get(static_cast<uint32_t>(n + 1));
    if (!head) return std::unexpected(head.error());
    if (auto ok = b.capture_tail(embedding ? &*embedding : nullptr, *head, ends); !ok) return ok;
  }
  if (start == 0) {
    if (!embedding) {
      auto e = get(0);
      if (!e) return std::unexpected(e.error());
      embedding = std::move(*e);
    }
    if (auto ok = b.capture_embed(*embedding, ends); !ok) return ok;
  }
  const auto tables = components::hybrid_rope_tables(spec, cfg.rope_positions(spec));
  for (uint64_t i = first_layer; i < end_layer; ++i) {
    auto block = get(static_cast<uint32_t>(i + 1));
    if (!block) return std::unexpected(block.error());
    auto layer = components::hybrid_layer_params_from_block(spec, i, block->tensors, tables);
    if (!layer) return std::unexpected(layer.error());
    if (auto ok = b.push_layer(i, std::move(*layer)); !ok) return ok;
  }
  if (auto reason = check()) {
    return std::unexpected(BackendError::io(fmt::format("artifact build: {}", *reason)));
  }
  return b.finish_capture();
}

}  // namespace quorvane::backend::composed

// The native serving artifact writer: drives a hybrid stream builder over a
// model read block by block from a source, in a fixed order (depth, capture,
// head, embedding, layers, finish). Only the stage's ArchSpec and serving
// configuration are read; every weight comes from the source.
//
//   auto r = write_native_serve_artifact(stage, path, make_builder, fetch, check, {0, n + 2});
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/components/hybrid_params.h"
#include "backend/composed/stage.h"

namespace quorvane::backend::composed {

// The embedding and head settings handed to capture_tail and capture_embed.
struct EndsRecord {
  uint32_t hidden_dim = 0;
  uint32_t vocab_size = 0;
  float embed_scale = 1.0f;
  std::vector<float> extra;
  float eps = 1e-5f;
  bool rmsnorm_offset_one = false;
  bool tie_word_embeddings = false;
};

// The protocol block range [start, end) an artifact covers.
struct ArtifactBuildOptions {
  uint32_t start = 0;
  uint32_t end = 0;
};

// The device runtime's streaming artifact builder.
class HybridStreamBuilder {
 public:
  virtual ~HybridStreamBuilder() = default;
  virtual Result<void> declare_depth(uint32_t num_blocks) = 0;
  virtual Result<void> capture_to(const std::string& path, const std::string& arch_json,
                                  const ArtifactBuildOptions& options) = 0;
  virtual Result<void> capture_tail(const BlockParams* tied_embedding, const BlockParams& head,
                                    const EndsRecord& ends) = 0;
  virtual Result<void> capture_embed(const BlockParams& embedding, const EndsRecord& ends) = 0;
  virtual Result<void> push_layer(size_t layer, HybridLayerParams params) = 0;
  virtual Result<void> finish_capture() = 0;
};

// Makes the builder from (whether any block has experts, the configuration).
using BuilderFactory = std::function<Result<std::unique_ptr<HybridStreamBuilder>>(
    bool has_experts, const InferConfig& cfg)>;
// A protocol block's canonical tensors, or a displayable error text.
using BlockSource = std::function<std::expected<BlockParams, std::string>(uint32_t block)>;
// Nothing to proceed, or a short reason to refuse.
using FinalCheck = std::function<std::optional<std::string>()>;

Result<void> write_native_serve_artifact(const ComposedStage& stage, const std::string& path,
                                         const BuilderFactory& make_builder,
                                         const BlockSource& fetch, const FinalCheck& check,
                                         const ArtifactBuildOptions& options);

}  // namespace quorvane::backend::composed

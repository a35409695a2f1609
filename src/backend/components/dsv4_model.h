// V4Model: a whole DeepSeek-V4-family model held on the host, built from its
// shard blocks (embedding, one per layer, head) by `from_named`, and its
// single-request decode step. Each layer wraps attention and a mixture of
// experts in hyper-connections; a layer's decode cache carries the sliding
// window, the compressed entries, the indexer keys and the rows of the block
// not yet complete.
//
//   auto model = V4Model::from_named(spec, std::move(blocks), cfg);   // or BackendError
//   std::vector<decode::LayerCache> caches(model->blocks.size());
//   for (size_t p = 0; p < prompt.size(); ++p) logits = model->step(caches, prompt[p], p);
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "backend/components/dsv4_attn.h"
#include "backend/components/dsv4_hyper.h"
#include "backend/core/infer_config.h"
#include "backend/cpu/moe.h"
#include "backend/error/backend_error.h"
#include "backend/formats/shard_records.h"
#include "models/arch_spec.h"

namespace quorvane::backend::components {

namespace decode {
struct LayerCache {
  std::deque<std::vector<float>> window;  // key/value vectors, oldest first
  std::vector<float> compressed;          // head_dim per entry, block order
  std::vector<float> index_keys;          // index_head_dim per key (csa)
  std::vector<float> pending;             // rows of the incomplete block (hidden each)
  std::vector<float> prev_block;          // rows of the last complete block (csa)
  uint64_t blocks_done = 0;
};
}  // namespace decode

using V4DecodeCache = std::vector<decode::LayerCache>;

struct DsV4Block {
  cpu::MoeMlp moe;
  HyperConnection attn_hc, ffn_hc;
  primitives::RmsNorm norm1, norm2;
  V4Attn attn;
  std::optional<std::vector<uint32_t>> tid2eid;
  uint64_t hc_mult = 0, hidden = 0, experts_per_token = 0;
};

struct V4Model {
  std::vector<float> tok_embed;  // vocab x D
  std::vector<DsV4Block> blocks;
  HyperHead head;
  primitives::RmsNorm final_norm;
  std::vector<float> lm_head;  // vocab x D, row v = logit v
  uint64_t hc_mult = 0, hidden = 0, vocab = 0;

  static std::expected<V4Model, BackendError> from_named(const models::ArchSpec& spec,
                                                         std::vector<BlockParams> blocks,
                                                         const InferConfig& cfg);

  // One token of one request at `position`; returns vocab logits. Refuses a
  // token outside the embedding (or a hash table), a position beyond the
  // rotary tables and too few caches, before any cache changes.
  std::expected<std::vector<float>, BackendError> step(V4DecodeCache& caches, uint32_t token,
                                                       uint64_t position) const;

  // The prompt pass of a whole prompt at positions 0.. (the stage's prefill):
  // rows x vocab logits, with the attention's one-pass prefill.
  std::expected<std::vector<float>, BackendError> prefill(std::span<const uint32_t> tokens) const;

  // Every routed expert's gate, up and down projection in the 2-bit form.
  static void quantize_routed_experts(std::vector<DsV4Block>& blocks, size_t group);
};

// Fills a backend/cpu Linear from a tensor: dense copied (its count must be
// in x out), bf16 expanded, other quantised kinds kept packed.
std::expected<void, BackendError> load_proj(cpu::Linear& l, const BlockParams& block,
                                            std::string_view name);

// The 2-bit routed-expert group size, when the bit setting is exactly 2.
std::optional<uint64_t> expert_quant_group(const InferConfig& cfg);

}  // namespace quorvane::backend::components

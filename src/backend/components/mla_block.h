// MlaBlock: the transformer block of multi-head latent attention. Keys and
// values come from a low-rank latent per token (kv_a -> norm -> kv_b), queries
// from the hidden state or a second latent (q_a -> norm -> q_b); each head's
// query and key split into a part without position and a rotary part whose
// key is shared by all heads. Training attends densely and causally; serving
// keeps rotated keys and values per position and, in sparse-attention
// architectures, attends only to the positions a `DsaIndexer` selects (the
// selection is shared with the following layers whose indexer is shared).
//
//   auto attn = MlaAttn::init(spec, layer, seed, 1e-6f, selection);   // or BackendError
//   MlaBlock b{std::move(*attn), mlp, norm1, norm2};
//   auto y = b.forward_train(x, batch, seq);
//   auto dx = b.backward(dy);
//   auto out = b.forward_infer(x, 1, rows, base);    // serving step
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "backend/components/primitives.h"
#include "backend/components/rope.h"
#include "backend/cpu/mlp.h"
#include "backend/cpu/normalization.h"
#include "backend/error/backend_error.h"
#include "models/arch_spec.h"

namespace quorvane::backend::components {

// Top-k positions chosen by the last full indexer layer, one list per row of
// the step that produced it.
struct Selection {
  std::vector<std::vector<uint32_t>> rows;
};
// Shared between the latent-attention layers of one stage; absent when every
// position fits into index_topk.
struct SharedSelection {
  std::mutex mu;
  std::optional<Selection> value;
};

struct DsaIndexer {
  primitives::Linear wq_b;          // query latent (or xn) -> index_n_heads x index_head_dim
  primitives::Linear wk;            // hidden -> index_head_dim
  primitives::Linear weights_proj;  // hidden -> index_n_heads
  cpu::LayerNorm k_norm;            // index_head_dim, eps 1e-6
  std::vector<float> keys;          // rotated index keys, index_head_dim each
  Rope rope;
  size_t index_n_heads = 0, index_head_dim = 0, index_topk = 0;
  size_t count = 0;
};

// What the last training forward kept for the backward.
struct MlaCache {
  std::vector<float> xn, q_in, latent, latent_norm, q, k_nope, k_rope, v, probs, attn_out;
  std::optional<std::vector<float>> q_a_out;
  size_t batch = 0, seq = 0;
};

struct MlaInferCache {
  std::vector<float> k_nope, v, k_rope;
  size_t len = 0;
};

struct MlaAttn {
  primitives::Linear q_proj;  // q_b with a query latent, else from the hidden state
  primitives::Linear kv_a, kv_b, o_proj;
  primitives::RmsNorm kv_a_norm;
  std::optional<primitives::Linear> q_a;
  std::optional<primitives::RmsNorm> q_a_norm;
  std::optional<DsaIndexer> indexer;
  std::optional<MlaCache> cache;
  std::optional<MlaInferCache> infer_cache;
  Rope rope;
  size_t n_heads = 0, qk_nope_head_dim = 0, qk_rope_head_dim = 0, v_head_dim = 0, kv_lora_rank = 0,
         hidden = 0;
  std::shared_ptr<SharedSelection> selection;
  float softmax_scale = 1.0f;

  // Seeded weights (generator seed ^ 0x3333), norms at 1 with `eps`. With a
  // sparse-attention section the rope pairs are adjacent unless
  // rope_half_split, the block joins `selection` and a full-indexer layer
  // gets an indexer. "MLA init without an MlaSpec" without an mla section.
  static std::expected<MlaAttn, BackendError> init(const models::ArchSpec& spec, size_t layer,
                                                   uint64_t seed, float eps,
                                                   std::shared_ptr<SharedSelection> selection);

  bool has_query_latent() const { return q_a.has_value() && q_a_norm.has_value(); }
  size_t qk_head_dim() const { return qk_nope_head_dim + qk_rope_head_dim; }

  // Forgets every inference state: index keys, shared selection, key cache.
  void reset_kv();
};

struct MlaBlock {
  MlaAttn attn;
  cpu::Mlp mlp;
  cpu::Norm norm1, norm2;

  // Training forward of batch sequences of seq rows (positions from 0).
  std::vector<float> forward_train(std::span<const float> x, size_t batch, size_t seq);
  // Consumes the cache; "MLA backward without forward" when there is none.
  std::vector<float> backward(std::span<const float> d_out);
  void adamw_step(const cpu::OptimizerStepParams& p);
  // Serving step of rows new rows of one sequence starting at position base.
  std::expected<std::vector<float>, BackendError> forward_infer(std::span<const float> x,
                                                                size_t batch, size_t rows,
                                                                size_t base);
};

}  // namespace quorvane::backend::components

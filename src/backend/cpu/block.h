// TransformerBlock: the CPU pre-norm transformer block, attention (Mha)
// then feed-forward (Mlp), each branch with a residual connection and an
// optional post-branch norm. forward() is the training forward that fills
// the caches backward() takes; adamw_step walks every component in a fixed
// order.
//
//   auto blk = TransformerBlock::init(seed, 512, 8, 2, 64, 4, /*rms=*/true, 1e-5f,
//                                     ActivationKind::kSwiglu, PositionalKind::kRope,
//                                     rope, /*qk_norm=*/false, max_seq);
//   auto y = blk->forward(x, batch, seq, token_ids);
//   auto dx = blk->backward(dy);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "backend/cpu/attention.h"
#include "backend/cpu/mlp.h"
#include "backend/cpu/normalization.h"
#include "backend/error/backend_error.h"
#include "models/kinds.h"

namespace quorvane::backend::cpu {

using models::PositionalKind;

struct TransformerBlock {
  Mha attn;
  Mlp mlp;
  Norm norm1, norm2;
  std::optional<Norm> post_attn_norm, post_ffn_norm;
  bool uses_attention = true;

  // Fails (Io) when num_kv_heads is 0 or does not divide num_heads, when
  // RoPE meets an odd head_dim, and (Unimplemented) for ALiBi.
  static std::expected<TransformerBlock, BackendError> init(
      uint64_t seed, size_t hidden, size_t num_heads, size_t num_kv_heads, size_t head_dim,
      size_t mlp_ratio, bool rms, float eps, ActivationKind activation, PositionalKind positional,
      const RopeParams& rope, bool qk_norm, size_t max_seq);
  static std::expected<TransformerBlock, BackendError> init_with_mlp(
      uint64_t seed, size_t hidden, size_t num_heads, size_t num_kv_heads, size_t head_dim,
      bool rms, float eps, PositionalKind positional, const RopeParams& rope, bool qk_norm,
      size_t max_seq, Mlp mlp);

  // Training forward over batch x seq rows (x is rows x hidden); token_ids
  // (one per row) feed the value embedding when present. Refuses a sequence
  // longer than the rotary table, a short input and ids beyond the value
  // embedding's vocabulary.
  std::expected<std::vector<float>, BackendError> forward(std::span<const float> x, size_t batch,
                                                          size_t seq,
                                                          std::span<const uint32_t> token_ids);
  // The input gradient (rows x hidden); accumulates every parameter gradient
  // and takes the attention caches.
  std::vector<float> backward(std::span<const float> dy);
  void adamw_step(const OptimizerStepParams& p);
};

}  // namespace quorvane::backend::cpu

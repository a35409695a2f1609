// Embedding: the first block of a CPU stage, token ids to hidden rows. Each
// row is its position row (when a position table exists), plus scale times
// the token's row, plus (from the second position of a call on) the previous
// token's row times previous_token_weight and a signed bigram row chosen by
// hashing (previous, current) into the first min(vocab, bigram_buckets) rows
// of the same table.
//
// Token ids and positions come from outside; every forward checks them and
// refuses an id at or above vocab (TokenOutOfVocab) or a position beyond the
// position table before touching anything.
//
//   auto e = Embedding::from_tables(std::move(table), {}, dim, /*scale=*/1.0f);
//   auto rows = e.forward(ids, batch, seq);   // expected<vector<float>, BackendError>
//   e.backward(grad_out);
//   e.adamw_step(params);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "backend/cpu/optimizer.h"
#include "backend/error/backend_error.h"

namespace quorvane::backend::cpu {

struct Embedding {
  std::vector<float> tok;  // vocab x dim
  std::vector<float> pos;  // rows x dim, empty without a position table
  float scale = 1.0f;
  std::vector<float> grad_tok, grad_pos;
  std::vector<float> mom_tok, mom_pos;  // used by the stage's SGD step
  std::vector<float> m_tok, v_tok, m_pos, v_pos;
  std::optional<std::vector<uint32_t>> cached_ids;
  uint64_t cached_batch = 0, cached_seq = 0;
  uint64_t vocab = 0, rows = 0, dim = 0;
  float previous_token_weight = 0.0f;
  float bigram_weight = 0.0f;
  uint32_t bigram_buckets = 0;
  uint32_t hash_seed = 0x9E3779B9u;
  bool frozen = false;

  // A layer over the given tables (vocab x dim and rows x dim, the second
  // empty without a position table); no augmentation, not frozen.
  static Embedding from_tables(std::vector<float> tok, std::vector<float> pos, uint64_t dim,
                               float scale);

  // Training forward: batch x seq rows of dim values. Caches a copy of all
  // of `tokens`, batch and seq.
  std::expected<std::vector<float>, BackendError> forward(std::span<const uint32_t> tokens,
                                                          uint64_t batch, uint64_t seq);
  // Inference forward; row b's positions start at starts[b]. Caches nothing.
  std::expected<std::vector<float>, BackendError> forward_infer(
      std::span<const uint32_t> tokens, uint64_t batch, uint64_t seq,
      std::span<const uint64_t> starts) const;
  // Accumulates the table gradients of the last forward's rows.
  void backward(std::span<const float> grad_out);
  void allocate_stepped_grads();
  void adamw_step(const OptimizerStepParams& p);

  // The bigram row of (prev, id) and the sign it is added with; nullopt when
  // the bigram term is off.
  struct Bigram {
    uint64_t bucket;
    float weight;
  };
  std::optional<Bigram> bigram(uint32_t prev, uint32_t id) const;
};

// (id * 0xC2B2AE35) ^ seed ^ rotl(prev * 0x85EBCA6B, 13), wrapping.
uint32_t bigram_hash(uint32_t prev, uint32_t id, uint32_t seed);

}  // namespace quorvane::backend::cpu

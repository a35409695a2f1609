// V4Attn: the attention of one DeepSeek-V4-family layer. Every query head
// attends, under one softmax, to a sliding window of recent normalised and
// rotated key/value vectors (one shared key/value head), to compressed
// long-range entries (all complete ones in `hca` layers, an indexer's top-k
// in `csa` layers, none in `sliding` layers) and to a learned per-head sink
// logit that only enlarges the denominator. The rotary part of each head's
// output is rotated back at the query's position, and grouped low-rank
// output projections give the hidden output.
//
//   auto out = attn.forward_prefill(x, positions, rows);   // rows x hidden, or BackendError
//
// Weight lists of the compressors and the indexer are output-major
// ([out][in]); the primitives are [in][out] (primitives.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <variant>
#include <vector>

#include "backend/components/dsv4_rope.h"
#include "backend/components/primitives.h"
#include "backend/error/backend_error.h"

namespace quorvane::backend::components {

// The weights of one compressor: value and gate projections (w x hidden each,
// w = width for the non-overlapping kind, 2 x width for the overlapping one),
// the position bias (ratio x w), the norm weight (width).
struct V4Compressor {
  std::vector<float> kv, gate, position_bias, kv_norm;
  V4Rope rope;
  size_t hidden = 0, width = 0, ratio = 0;
  float eps = 1e-5f;
};

struct V4Indexer {
  V4Compressor comp;                // idx.* weights; rotates with the attention compressor's rope
  std::vector<float> q_b;           // index_n_heads x index_head_dim rows of q_lora_rank
  std::vector<float> weights_proj;  // index_n_heads rows of hidden
  size_t q_lora_rank = 0, index_n_heads = 0, index_head_dim = 0, index_topk = 0;
  float eps = 1e-5f;
};

struct SlidingLong {};
struct HcaLong {
  V4Compressor comp;
};
struct CsaLong {
  V4Compressor comp;
  V4Indexer indexer;
};
using LongRange = std::variant<SlidingLong, HcaLong, CsaLong>;

struct V4Attn {
  primitives::Linear q_a;
  primitives::RmsNorm q_a_norm;
  primitives::Linear q_b, kv;
  primitives::RmsNorm kv_norm;
  std::vector<primitives::Linear> o_a;
  primitives::Linear o_b;
  std::vector<float> sinks;
  V4Rope rope;
  LongRange long_range;
  size_t n_heads = 0, head_dim = 0, o_groups = 0, o_lora_rank = 0, sliding_window = 0;
  float q_eps = 1e-5f;
  float softmax_scale = 1.0f;

  // The shape limits every forward relies on: sinks, output groups, ratios,
  // widths and the compressor and indexer weight sizes. Io on a violation.
  std::expected<void, BackendError> validate() const;

  // The attention output of a whole prompt (rows x hidden) at the given
  // absolute positions; nothing in the layer changes.
  std::expected<std::vector<float>, BackendError> forward_prefill(
      std::span<const float> x, std::span<const uint64_t> positions, size_t rows) const;

  // Shared by prefill and decode: the normalised, rotated queries of one row
  // (ql is the query latent, kept for the indexer).
  void queries(std::span<const float> x_row, uint64_t pos, std::vector<float>& ql,
               std::vector<float>& q) const;
  // The key/value vector of one row, normalised and rotated.
  std::vector<float> key_value(std::span<const float> x_row, uint64_t pos) const;
  // Softmax over the window vectors and the entries with the head's sink,
  // output rotated back at pos, then the grouped output projection.
  std::vector<float> attend(std::span<const float> q, std::span<const float* const> window,
                            std::span<const float* const> entries, uint64_t pos) const;
};

namespace detail {
// Indices ordered by descending score; equal scores, and any comparison
// with NaN, keep ascending index (a stable merge sort).
std::vector<size_t> order_by_score(std::span<const float> scores);
// One indexer score: sum over heads of (n^-0.5 w_h) (d^-0.5 max(qi_h . key, 0)),
// a NaN product counting as 0.
float index_score(const V4Indexer& ix, std::span<const float> qi, std::span<const float> w,
                  const float* key);
}  // namespace detail

}  // namespace quorvane::backend::components

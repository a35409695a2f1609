// Hyper-connections (mHC) of the DeepSeek-V4 family: the hidden state of a
// token is n = hc_mult parallel streams of width D. Around each sub-layer a
// HyperConnection mixes the streams into the sub-layer's input (weights
// `pre`) and stream_update writes the output back into every stream
// (weights `post`) while mixing the old streams through an n x n matrix
// `comb`, pulled towards doubly stochastic by Sinkhorn iterations. A
// HyperHead collapses the streams at the top of the model.
//
//   auto mix = attn_hc.forward(streams, rows);                 // post, comb, mixed
//   streams = stream_update(streams, mix.post, mix.comb, delta, rows, n, D);
//
// Streams are rows x n x D (row r, stream k, feature d at (r n + k) D + d).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "backend/error/backend_error.h"
#include "backend/formats/shard_records.h"

namespace quorvane::backend::components {

struct HyperMix {
  std::vector<float> post;   // rows x n
  std::vector<float> comb;   // rows x n x n
  std::vector<float> mixed;  // rows x D
};

struct HyperConnection {
  std::vector<float> fn;    // n (n + 2) rows of n D values
  std::vector<float> base;  // at least n (n + 2)
  uint64_t hc_mult = 0, hidden = 0, sinkhorn_iters = 0;
  float hc_eps = 0.0f, norm_eps = 1e-5f;
  float scale[3] = {0, 0, 0};  // pre, post, comb

  // Reads prefix.fn, prefix.base and prefix.scale (dense or dequantised);
  // refuses lists shorter than the sizes above and a scale of fewer than 3.
  static std::expected<HyperConnection, BackendError> load(const BlockParams& block,
                                                           std::string_view prefix, uint64_t n,
                                                           uint64_t hidden, uint64_t sinkhorn_iters,
                                                           float hc_eps, float norm_eps);

  HyperMix forward(std::span<const float> streams, size_t rows) const;
};

struct HyperHead {
  std::vector<float> fn;    // n rows of n D values
  std::vector<float> base;  // at least n
  uint64_t hc_mult = 0, hidden = 0;
  float hc_eps = 0.0f, norm_eps = 1e-5f;
  float scale = 0.0f;

  static std::expected<HyperHead, BackendError> load(const BlockParams& block, uint64_t n,
                                                     uint64_t hidden, float hc_eps, float norm_eps);

  std::vector<float> forward(std::span<const float> streams, size_t rows) const;
};

// new[r][j][d] = post[r][j] delta[r][d] + sum_k comb[r][k][j] old[r][k][d].
std::vector<float> stream_update(std::span<const float> old, std::span<const float> post,
                                 std::span<const float> comb, std::span<const float> delta,
                                 size_t rows, size_t n, size_t D);

// A tensor's values as f32: dense copied, block-quantised expanded; a raw
// payload is refused ("tensor `{}`: native raw payload unsupported by CPU").
std::expected<std::vector<float>, BackendError> raw(const BlockParams& block,
                                                    std::string_view name);

}  // namespace quorvane::backend::components

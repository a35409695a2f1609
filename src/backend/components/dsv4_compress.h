// Compressed long-range entries of the DeepSeek-V4-family attention: each
// entry summarises a block of m tokens as a gated per-channel softmax average
// over a window of 2m token projections that overlaps the previous block
// (channels 0..d of a token feed the NEXT block's entry, d..2d its own), then
// an RMS norm and a rotation of its trailing values at the block's first
// position. `overlap_compress` builds every complete entry of a prefill at
// once; `overlap_window` builds one entry while decoding.
//
//   auto e = overlap_compress(kv, gate, bias, norm_w, eps, rope, m, d, seq);  // n x d
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "backend/components/dsv4_rope.h"

namespace quorvane::backend::components {

// out[r] = sum_k weight[r * cols + k] x[k] for k below min(cols, len(x)),
// from negative zero; weight must hold rows x cols values.
std::vector<float> matvec(std::span<const float> weight, std::span<const float> x, size_t rows,
                          size_t cols);

// kv and gate: 2d values per token for at least m * floor(seq / m) tokens;
// position_bias m x 2d; norm_weight d. Returns floor(seq / m) x d values.
std::vector<float> overlap_compress(std::span<const float> kv, std::span<const float> gate,
                                    std::span<const float> position_bias,
                                    std::span<const float> norm_weight, float eps,
                                    const V4Rope& rope, size_t m, size_t d, size_t seq);

// The entry of block `block` from its m x hidden rows and, when given, the
// previous block's rows; weights are 2d x hidden, output-major.
std::vector<float> overlap_window(std::span<const float> kv_weight,
                                  std::span<const float> gate_weight,
                                  std::span<const float> position_bias,
                                  std::span<const float> norm_weight, float eps, const V4Rope& rope,
                                  size_t m, size_t d, size_t hidden,
                                  std::optional<std::span<const float>> previous_rows,
                                  std::span<const float> current_rows, size_t block);

namespace detail {
// Softmax of each channel's scores over the window rows, weighting W; the
// RMS norm and the trailing rotation at `pos` follow. W and S are rows x d.
std::vector<float> pool_entry(std::span<const float> W, std::span<const float> S, size_t rows,
                              size_t d, std::span<const float> norm_weight, float eps,
                              const V4Rope& rope, size_t pos);
}  // namespace detail

}  // namespace quorvane::backend::components

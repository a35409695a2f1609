// The full-attention mixer of a hybrid block (internal to the block): the
// shared forward of serving and training, and its backward.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "backend/components/hybrid_block.h"

namespace quorvane::backend::components::detail {

// Attends T new rows against the cache (appending their keys and values);
// with `record`, saves what backward needs (the cache must start empty).
std::vector<float> full_forward(const FullAttnMixer& m, std::span<const float> xn, size_t T,
                                const RopePositions& positions, const Rope& rope, FullCache& cache,
                                FullMixerFwd* record);
std::vector<float> full_backward(FullAttnMixer& m, const FullMixerFwd& r, std::span<const float> dy,
                                 size_t T, const Rope& rope);

// The gated-delta mixer likewise; `states` receives the (T + 1) x nv state
// snapshots when given.
std::vector<float> linear_forward(const LinearAttnMixer& m, std::span<const float> xn, size_t T,
                                  LinearCache& cache, LinearMixerFwd* record);
std::vector<float> linear_backward(LinearAttnMixer& m, const LinearMixerFwd& r,
                                   std::span<const float> dy, size_t T);

inline float sigmoid(float z) { return 1.0f / (1.0f + std::exp(-z)); }
// ln(exp(x) + 1), or x above 20.
inline float softplus20(float x) { return x > 20.0f ? x : std::log(std::exp(x) + 1.0f); }

}  // namespace quorvane::backend::components::detail

// Host weight records handed to the device when a decoder is built: plain
// owned values (copying one copies every list it holds).
//
//   RawSwiglu expert{.gate = gate_w, .up = up_w, .down = down_w};
#pragma once

#include <cstddef>
#include <vector>

namespace quorvane::backend {

// A dense projection: weights, bias (empty when none), its two dimensions
// and a layout flag whose meaning belongs to the device build.
struct LinearWeights {
  std::vector<float> weight;
  std::vector<float> bias;
  size_t rows = 0;
  size_t cols = 0;
  bool flag = false;
  bool operator==(const LinearWeights&) const = default;
};

// A normalisation's scale, shift and epsilon.
struct LayerNormWeights {
  std::vector<float> scale;
  std::vector<float> shift;
  float eps = 0;
  bool operator==(const LayerNormWeights&) const = default;
};

// One expert's SwiGLU feed-forward as host projections; the device build
// turns them, in order, into its "gate", "up" and "down" projections.
struct RawSwiglu {
  LinearWeights gate;
  LinearWeights up;
  LinearWeights down;
  bool operator==(const RawSwiglu&) const = default;
};

}  // namespace quorvane::backend

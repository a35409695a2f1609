// The update rules every CPU layer applies to its own parameters: AdamW with
// decoupled weight decay, Muon (momentum, quintic orthogonalisation, optional
// variance normalisation, shape scaling, cautious decay) and Nesterov
// momentum SGD. Each works on one parameter slice with its gradient and
// state buffers, which the layer owns; state buffers start empty and are
// reset to zeros whenever their length no longer matches the parameter.
//
//   OptimizerStepParams p;  p.step = 1;  p.lr = 1e-3f;
//   adamw_update(weight, grad, m, v, p);   // grad is zero afterwards
//
// All arithmetic is single precision with a separate multiply and add for
// every product and sums in index order, so results do not depend on the
// thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/optimizer_config.h"

namespace quorvane::backend::cpu {

using protocol::MuonOrthogonalizer;
using protocol::OptimizerRule;

// The settings of one optimiser step, passed to every layer's step.
struct OptimizerStepParams {
  std::optional<float> muon_aux_lr;
  std::optional<float> muon_variance_beta2;
  uint64_t step = 0;  // drives AdamW's bias correction
  float lr = 0.0f;
  float betas[2] = {0.9f, 0.999f};
  float eps = 1e-8f;
  float weight_decay = 0.0f;
  float nag_momentum = 0.0f;
  // Every gradient is multiplied by it; a non-finite value turns an update
  // into a pure gradient clear.
  float grad_scale = 1.0f;
  bool muon_nesterov = false;
  bool muon_shape_scale = false;
  MuonOrthogonalizer muon_orthogonalizer = MuonOrthogonalizer::kNewtonSchulz5;
  bool muon_cautious_weight_decay = false;
  OptimizerRule rule = OptimizerRule::kAdamW;
};

// Parameters of this many elements or more are updated on the pool.
inline constexpr size_t kAdamwParallelThreshold = 32768;

namespace grad {
// Replaces an empty buffer by n zeros; leaves a non-empty one untouched.
inline void allocate(std::vector<float>& buf, size_t n) {
  if (buf.empty()) buf.assign(n, 0.0f);
}
// Sets every element of a buffer to zero, keeping its length.
inline void clear(std::vector<float>& buf) {
  for (auto& g : buf) g = 0.0f;
}
}  // namespace grad

// AdamW on one parameter: updates param, m and v and zeroes grad. m and v
// become zeros of the parameter's length when m's length differs.
void adamw_update(std::span<float> param, std::span<float> grad, std::vector<float>& m,
                  std::vector<float>& v, const OptimizerStepParams& p);

// Muon on a row-major rows x cols matrix with its momentum and variance
// buffers; zeroes grad. `grad` must hold at least the parameter's length.
void muon_update_matrix_with_variance(std::span<float> param, std::span<float> grad,
                                      std::vector<float>& momentum, std::vector<float>& variance,
                                      size_t rows, size_t cols, const OptimizerStepParams& p);

// Five quintic iterations towards the orthogonal polar factor of the
// rows x cols matrix `u`; writes rows x cols values to `out`.
void muon_orthogonalize(std::vector<float>& out, std::span<const float> u, size_t rows, size_t cols,
                        MuonOrthogonalizer kind);

// The shared iteration: `coeffs` holds five (a, b, c) triples; `polar`
// selects the Polar Express normalisation (s * 1.02 + 1e-6) instead of
// max(s, 1).
void orthogonalize_polynomial(std::vector<float>& out, std::span<const float> u, size_t rows,
                              size_t cols, const float (&coeffs)[5][3], bool polar);

// Nesterov momentum SGD over one parameter: v = mu v + g; p -= lr (g + mu v);
// g = 0. The velocity is reset to zeros when its length differs. Returns true
// when every new velocity and parameter is finite.
bool sgd_update(std::span<float> param, std::span<float> grad, std::vector<float>& velocity,
                float lr, float momentum);

// t as a 32-bit power by square-and-multiply in single precision.
float powi_f32(float base, uint32_t t);

}  // namespace quorvane::backend::cpu

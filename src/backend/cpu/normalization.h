// Per-row normalisations of the CPU model paths: LayerNorm (mean and
// biased variance, scale and shift), RmsNorm (root mean square, scale only,
// optionally with the effective scale 1 + gamma) and Norm, the choice between
// them a block holds. Buffer conventions are those of linear.h; the caches a
// training forward fills are read, not consumed, by the backward.
//
//   auto n = Norm::with_eps(/*rms=*/true, 512, 1e-5f);
//   auto y = n.forward(x, rows);
//   auto dx = n.backward(dy);
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "backend/cpu/optimizer.h"

namespace quorvane::backend::cpu {

struct LayerNorm {
  std::vector<float> gamma, beta;
  float eps = 1e-5f;
  std::vector<float> grad_gamma, grad_beta;
  std::vector<float> vel_gamma, vel_beta;
  std::vector<float> m_gamma, v_gamma, m_beta, v_beta;
  std::optional<std::vector<float>> cached_xhat;  // rows x dim
  std::optional<std::vector<float>> cached_inv;   // rows
  size_t dim = 0, cached_rows = 0;
  bool frozen = false;

  // gamma ones, beta zeros.
  static LayerNorm with_eps(size_t dim, float eps);

  std::vector<float> forward_infer(std::span<const float> x, size_t rows) const;
  std::vector<float> forward(std::span<const float> x, size_t rows);
  std::vector<float> backward(std::span<const float> dy);
  void adamw_step(const OptimizerStepParams& p);
  bool sgd_step(float lr, float momentum);
};

struct RmsNorm {
  std::vector<float> gamma;
  float eps = 1e-5f;
  bool offset_one = false;  // effective scale 1 + gamma
  std::vector<float> grad_gamma, vel_gamma, m_gamma, v_gamma;
  std::optional<std::vector<float>> cached_input;  // rows x dim
  std::optional<std::vector<float>> cached_inv;    // rows
  size_t dim = 0, cached_rows = 0;
  bool frozen = false;

  // The offset form with gamma zeros, so the layer starts at scale 1.
  static RmsNorm with_eps_offset(size_t dim, float eps);
  // The plain form with gamma ones.
  static RmsNorm with_eps(size_t dim, float eps);

  std::vector<float> forward_infer(std::span<const float> x, size_t rows) const;
  std::vector<float> forward(std::span<const float> x, size_t rows);
  std::vector<float> backward(std::span<const float> dy);
  void adamw_step(const OptimizerStepParams& p);
  bool sgd_step(float lr, float momentum);
};

struct Norm {
  std::variant<LayerNorm, RmsNorm> kind;

  // rms clear: LayerNorm::with_eps; set: RmsNorm with gamma ones (not the
  // offset form).
  static Norm with_eps(bool rms, size_t dim, float eps);

  std::vector<float> forward_infer(std::span<const float> x, size_t rows) const;
  std::vector<float> forward(std::span<const float> x, size_t rows);
  std::vector<float> backward(std::span<const float> dy);
  void adamw_step(const OptimizerStepParams& p);
  bool sgd_step(float lr, float momentum);
};

}  // namespace quorvane::backend::cpu

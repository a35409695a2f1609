#include "backend/cpu/normalization.h"

#include <cmath>

#include "backend/cpu/fatal.h"

namespace quorvane::backend::cpu {

LayerNorm LayerNorm::with_eps(size_t dim, float eps) {
  LayerNorm n;
  n.gamma.assign(dim, 1.0f);
  n.beta.assign(dim, 0.0f);
  n.eps = eps;
  n.dim = dim;
  return n;
}

namespace {

// Normalises every row; writes x-hat and the inverse deviations when asked.
std::vector<float> layer_norm_rows(const LayerNorm& ln, std::span<const float> x, size_t rows,
                                   std::vector<float>* xhat, std::vector<float>* invs) {
  const size_t d = ln.dim;
  const float n = static_cast<float>(d);
  std::vector<float> y(rows * d);
  for (size_t r = 0; r < rows; ++r) {
    const float* xr = &x[r * d];
    float sum = 0.0f;
    for (size_t j = 0; j < d; ++j) sum += xr[j];
    const float mean = sum / n;
    float sq = 0.0f;
    for (size_t j = 0; j < d; ++j) {
      const float c = xr[j] - mean;
      sq += c * c;
    }
    const float var = sq / n;
    const float inv = 1.0f / std::sqrt(ln.eps + var);
    for (size_t j = 0; j < d; ++j) {
      const float h = (xr[j] - mean) * inv;
      if (xhat != nullptr) (*xhat)[r * d + j] = h;
      y[r * d + j] = h * ln.gamma[j] + ln.beta[j];
    }
    if (invs != nullptr) (*invs)[r] = inv;
  }
  return y;
}

}  // namespace

std::vector<float> LayerNorm::forward_infer(std::span<const float> x, size_t rows) const {
  return layer_norm_rows(*this, x, rows, nullptr, nullptr);
}

std::vector<float> LayerNorm::forward(std::span<const float> x, size_t rows) {
  std::vector<float> xhat(rows * dim), inv(rows);
  auto y = layer_norm_rows(*this, x, rows, &xhat, &inv);
  cached_xhat = std::move(xhat);
  cached_inv = std::move(inv);
  cached_rows = rows;
  return y;
}

std::vector<float> LayerNorm::backward(std::span<const float> dy) {
  if (!cached_xhat || !cached_inv) invariant_broken(kBackwardWithoutForward);
  const std::vector<float>& xhat = *cached_xhat;
  const std::vector<float>& invs = *cached_inv;
  const size_t rows = cached_rows, d = dim;
  const float n = static_cast<float>(d);
  grad::allocate(grad_gamma, d);
  grad::allocate(grad_beta, d);
  for (size_t j = 0; j < d; ++j) {
    float sg = 0.0f, sb = 0.0f;
    for (size_t r = 0; r < rows; ++r) {
      sg += dy[r * d + j] * xhat[r * d + j];
      sb += dy[r * d + j];
    }
    grad_gamma[j] += sg;
    grad_beta[j] += sb;
  }
  std::vector<float> dx(rows * d);
  std::vector<float> e(d);
  for (size_t r = 0; r < rows; ++r) {
    float s1 = 0.0f, s2 = 0.0f;
    for (size_t j = 0; j < d; ++j) {
      e[j] = dy[r * d + j] * gamma[j];
      s1 += e[j];
      s2 += e[j] * xhat[r * d + j];
    }
    const float k = (1.0f / n) * invs[r];
    for (size_t j = 0; j < d; ++j) dx[r * d + j] = k * (e[j] * n - s1 - s2 * xhat[r * d + j]);
  }
  return dx;
}

void LayerNorm::adamw_step(const OptimizerStepParams& p) {
  if (frozen) {
    grad::clear(grad_gamma);
    grad::clear(grad_beta);
    return;
  }
  if (std::isfinite(p.grad_scale)) {
    grad::allocate(grad_gamma, dim);
    grad::allocate(grad_beta, dim);
  }
  adamw_update(gamma, grad_gamma, m_gamma, v_gamma, p);
  adamw_update(beta, grad_beta, m_beta, v_beta, p);
}

bool LayerNorm::sgd_step(float lr, float momentum) {
  if (frozen) {
    grad::clear(grad_gamma);
    grad::clear(grad_beta);
    return true;
  }
  if (vel_gamma.size() != gamma.size()) {
    vel_gamma.assign(gamma.size(), 0.0f);
    vel_beta.assign(beta.size(), 0.0f);
  }
  grad::allocate(grad_gamma, dim);
  grad::allocate(grad_beta, dim);
  bool finite = sgd_update(gamma, grad_gamma, vel_gamma, lr, momentum);
  return sgd_update(beta, grad_beta, vel_beta, lr, momentum) && finite;
}

RmsNorm RmsNorm::with_eps_offset(size_t dim, float eps) {
  RmsNorm n;
  n.gamma.assign(dim, 0.0f);
  n.offset_one = true;
  n.eps = eps;
  n.dim = dim;
  return n;
}

RmsNorm RmsNorm::with_eps(size_t dim, float eps) {
  RmsNorm n;
  n.gamma.assign(dim, 1.0f);
  n.eps = eps;
  n.dim = dim;
  return n;
}

namespace {

inline float effective_scale(const RmsNorm& n, size_t j) {
  return n.offset_one ? 1.0f + n.gamma[j] : n.gamma[j];
}

std::vector<float> rms_rows(const RmsNorm& nm, std::span<const float> x, size_t rows,
                            std::vector<float>* invs) {
  const size_t d = nm.dim;
  const float n = static_cast<float>(d);
  std::vector<float> y(rows * d);
  for (size_t r = 0; r < rows; ++r) {
    const float* xr = &x[r * d];
    float sq = 0.0f;
    for (size_t j = 0; j < d; ++j) sq += xr[j] * xr[j];
    const float ms = sq / n;
    const float inv = 1.0f / std::sqrt(nm.eps + ms);
    for (size_t j = 0; j < d; ++j) y[r * d + j] = (xr[j] * inv) * effective_scale(nm, j);
    if (invs != nullptr) (*invs)[r] = inv;
  }
  return y;
}

}  // namespace

std::vector<float> RmsNorm::forward_infer(std::span<const float> x, size_t rows) const {
  return rms_rows(*this, x, rows, nullptr);
}

std::vector<float> RmsNorm::forward(std::span<const float> x, size_t rows) {
  std::vector<float> inv(rows);
  auto y = rms_rows(*this, x, rows, &inv);
  cached_input = std::vector<float>(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(rows * dim));
  cached_inv = std::move(inv);
  cached_rows = rows;
  return y;
}

std::vector<float> RmsNorm::backward(std::span<const float> dy) {
  if (!cached_input || !cached_inv) invariant_broken(kBackwardWithoutForward);
  const std::vector<float>& x = *cached_input;
  const std::vector<float>& invs = *cached_inv;
  const size_t rows = cached_rows, d = dim;
  const float n = static_cast<float>(d);
  grad::allocate(grad_gamma, gamma.size());
  for (size_t j = 0; j < d; ++j) {
    float s = 0.0f;
    for (size_t r = 0; r < rows; ++r) s += x[r * d + j] * invs[r] * dy[r * d + j];
    grad_gamma[j] += s;
  }
  std::vector<float> dx(rows * d);
  for (size_t r = 0; r < rows; ++r) {
    const float inv = invs[r];
    float s = 0.0f;
    for (size_t j = 0; j < d; ++j) s += dy[r * d + j] * (x[r * d + j] * effective_scale(*this, j));
    const float k = inv * (inv * inv) / n;
    for (size_t j = 0; j < d; ++j)
      dx[r * d + j] = inv * effective_scale(*this, j) * dy[r * d + j] - s * (k * x[r * d + j]);
  }
  return dx;
}

void RmsNorm::adamw_step(const OptimizerStepParams& p) {
  if (frozen) {
    grad::clear(grad_gamma);
    return;
  }
  if (std::isfinite(p.grad_scale)) grad::allocate(grad_gamma, dim);
  adamw_update(gamma, grad_gamma, m_gamma, v_gamma, p);
}

bool RmsNorm::sgd_step(float lr, float momentum) {
  if (frozen) {
    grad::clear(grad_gamma);
    return true;
  }
  if (vel_gamma.size() != gamma.size()) vel_gamma.assign(gamma.size(), 0.0f);
  grad::allocate(grad_gamma, dim);
  return sgd_update(gamma, grad_gamma, vel_gamma, lr, momentum);
}

Norm Norm::with_eps(bool rms, size_t dim, float eps) {
  if (rms) return Norm{RmsNorm::with_eps(dim, eps)};
  return Norm{LayerNorm::with_eps(dim, eps)};
}

std::vector<float> Norm::forward_infer(std::span<const float> x, size_t rows) const {
  return std::visit([&](const auto& n) { return n.forward_infer(x, rows); }, kind);
}
std::vector<float> Norm::forward(std::span<const float> x, size_t rows) {
  return std::visit([&](auto& n) { return n.forward(x, rows); }, kind);
}
std::vector<float> Norm::backward(std::span<const float> dy) {
  return std::visit([&](auto& n) { return n.backward(dy); }, kind);
}
void Norm::adamw_step(const OptimizerStepParams& p) {
  std::visit([&](auto& n) { n.adamw_step(p); }, kind);
}
bool Norm::sgd_step(float lr, float momentum) {
  return std::visit([&](auto& n) { return n.sgd_step(lr, momentum); }, kind);
}

}  // namespace quorvane::backend::cpu

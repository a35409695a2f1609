#include "backend/components/primitives.h"

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <utility>

#include "backend/components/check.h"
#include "backend/formats/shard_optimizer.h"

namespace quorvane::backend::components::primitives {

namespace {

// The values of a dense f32 tensor, or the dense-f32 refusal naming it.
std::expected<std::span<const float>, BackendError> dense_values(const BlockParams& block,
                                                                 const std::string& name) {
  auto t = block.require(name);
  if (!t) return std::unexpected(t.error());
  return (*t)->dense();
}

bool sgd_param(std::vector<float>& param, std::vector<float>& grad, std::vector<float>& velocity,
               bool frozen, float lr, float mu) {
  if (frozen || grad.size() != param.size()) return true;
  if (velocity.size() != param.size()) velocity.assign(param.size(), 0.0f);
  bool finite = true;
  for (size_t i = 0; i < param.size(); ++i) {
    const float g = grad[i];
    const float v = mu * velocity[i] + g;
    const float w = param[i] - lr * (g + mu * v);
    velocity[i] = v;
    param[i] = w;
    grad[i] = 0.0f;
    finite = finite && std::isfinite(v) && std::isfinite(w);
  }
  return finite;
}

void lora_adamw(LoraAdapter& ad, const OptimizerStepParams& p) {
  if (std::isfinite(p.grad_scale)) ad.allocate_grads();
  cpu::adamw_update(ad.a, ad.grad_a, ad.m_a, ad.v_a, p);
  cpu::adamw_update(ad.b, ad.grad_b, ad.m_b, ad.v_b, p);
}

}  // namespace

Linear Linear::zeros(uint64_t in_dim, uint64_t out_dim) {
  Linear l;
  l.weight.assign(mul_size(in_dim, out_dim), 0.0f);
  l.in_dim = in_dim;
  l.out_dim = out_dim;
  return l;
}

std::expected<Linear, BackendError> Linear::load(const BlockParams& block, std::string_view prefix,
                                                 uint64_t in_dim, uint64_t out_dim) {
  const std::string name = std::string(prefix) + ".w";
  auto values = dense_values(block, name);
  if (!values) return std::unexpected(values.error());
  uint64_t want = 0;
  if (__builtin_mul_overflow(in_dim, out_dim, &want) || values->size() != want) {
    return std::unexpected(
        BackendError::io(fmt::format("qwen35: linear `{}` expected {}x{}, got {} elems", prefix,
                                     in_dim, out_dim, values->size())));
  }
  Linear l;
  l.weight.assign(values->begin(), values->end());
  l.in_dim = in_dim;
  l.out_dim = out_dim;
  if (auto ok = load_opt(block, name, want, l.adam_m, l.adam_v, l.momentum); !ok) {
    return std::unexpected(ok.error());
  }
  return l;
}

std::vector<float> Linear::forward(std::span<const float> x, uint64_t rows) const {
  const size_t in = in_dim, out = out_dim;
  require_range(x.size() >= mul_size(rows, in), "linear forward input shorter than rows x in_dim");
  require_range(weight.size() >= mul_size(in, out), "linear weight shorter than in_dim x out_dim");
  std::vector<float> y(mul_size(rows, out), 0.0f);
  for (size_t r = 0; r < rows; ++r) {
    float* yr = y.data() + r * out;
    const float* xr = x.data() + r * in;
    for (size_t i = 0; i < in; ++i) {
      const float xi = xr[i];
      if (xi == 0.0f) continue;
      const float* wr = weight.data() + i * out;
      for (size_t o = 0; o < out; ++o) yr[o] = yr[o] + wr[o] * xi;
    }
  }
  if (lora) lora->forward_delta(x.first(rows * in), y, rows);
  return y;
}

std::vector<float> Linear::backward(std::span<const float> x, std::span<const float> dy,
                                    uint64_t rows) {
  const size_t in = in_dim, out = out_dim;
  require_range(x.size() >= mul_size(rows, in), "linear backward input shorter than rows x in_dim");
  require_range(dy.size() >= mul_size(rows, out), "linear backward dy shorter than rows x out_dim");
  require_range(weight.size() >= mul_size(in, out), "linear weight shorter than in_dim x out_dim");
  std::vector<float> dx(mul_size(rows, in), 0.0f);
  for (size_t r = 0; r < rows; ++r) {
    const float* dyr = dy.data() + r * out;
    for (size_t i = 0; i < in; ++i) {
      const float* wr = weight.data() + i * out;
      float s = 0.0f;
      for (size_t o = 0; o < out; ++o) s = s + dyr[o] * wr[o];
      dx[r * in + i] = s;
    }
  }
  if (!frozen) {
    if (grad.size() != in * out) grad.assign(in * out, 0.0f);
    for (size_t r = 0; r < rows; ++r) {
      const float* dyr = dy.data() + r * out;
      for (size_t i = 0; i < in; ++i) {
        const float xi = x[r * in + i];
        if (xi == 0.0f) continue;
        float* gr = grad.data() + i * out;
        for (size_t o = 0; o < out; ++o) gr[o] = gr[o] + xi * dyr[o];
      }
    }
  }
  if (lora) lora->backward_delta(dy.first(rows * out), x.first(rows * in), dx, rows);
  return dx;
}

void Linear::adamw_step(const OptimizerStepParams& p) {
  if (!frozen && grad.size() == weight.size()) {
    cpu::adamw_update(weight, grad, adam_m, adam_v, p);
  }
  if (lora) lora_adamw(*lora, p);
}

void Linear::muon_step(const OptimizerStepParams& p) {
  if (!frozen && grad.size() == weight.size()) {
    cpu::muon_update_matrix_with_variance(weight, grad, momentum, adam_v, in_dim, out_dim, p);
  }
  if (lora) lora_adamw(*lora, p);
}

bool Linear::sgd_step(float lr, float momentum_coeff) {
  return sgd_param(weight, grad, momentum, frozen, lr, momentum_coeff);
}

RmsNorm RmsNorm::unit(uint64_t dim, float eps, bool offset_one) {
  RmsNorm n;
  n.gamma.assign(dim, offset_one ? 0.0f : 1.0f);
  n.dim = dim;
  n.eps = eps;
  n.offset_one = offset_one;
  return n;
}

std::expected<RmsNorm, BackendError> RmsNorm::load(const BlockParams& block,
                                                   std::string_view prefix, uint64_t dim,
                                                   bool offset_one, float eps) {
  const std::string name = std::string(prefix) + ".gamma";
  auto values = dense_values(block, name);
  if (!values) return std::unexpected(values.error());
  if (values->size() != dim) {
    return std::unexpected(BackendError::io(
        fmt::format("qwen35: rmsnorm `{}` expected {}, got {}", prefix, dim, values->size())));
  }
  RmsNorm n;
  n.gamma.assign(values->begin(), values->end());
  n.dim = dim;
  n.eps = eps;
  n.offset_one = offset_one;
  if (auto ok = load_opt(block, name, dim, n.adam_m, n.adam_v, n.momentum); !ok) {
    return std::unexpected(ok.error());
  }
  return n;
}

std::vector<float> RmsNorm::forward(std::span<const float> x, uint64_t rows) const {
  const size_t d = dim;
  require_range(x.size() >= mul_size(rows, d), "rmsnorm input shorter than rows x dim");
  require_range(gamma.size() >= d, "rmsnorm gamma shorter than dim");
  std::vector<float> y(rows * d);
  for (size_t r = 0; r < rows; ++r) {
    const float* xr = x.data() + r * d;
    float s = -0.0f;
    for (size_t j = 0; j < d; ++j) s = s + xr[j] * xr[j];
    const float inv = 1.0f / std::sqrt(eps + s / static_cast<float>(d));
    for (size_t j = 0; j < d; ++j) {
      const float g = offset_one ? gamma[j] + 1.0f : gamma[j];
      y[r * d + j] = (inv * xr[j]) * g;
    }
  }
  return y;
}

std::vector<float> RmsNorm::backward(std::span<const float> x, std::span<const float> dy,
                                     uint64_t rows) {
  const size_t d = dim;
  require_range(x.size() >= mul_size(rows, d), "rmsnorm input shorter than rows x dim");
  require_range(dy.size() >= mul_size(rows, d), "rmsnorm dy shorter than rows x dim");
  require_range(gamma.size() >= d, "rmsnorm gamma shorter than dim");
  if (!frozen && grad.size() != d) grad.assign(d, 0.0f);
  std::vector<float> dx(rows * d);
  const float fd = static_cast<float>(d);
  for (size_t r = 0; r < rows; ++r) {
    const float* xr = x.data() + r * d;
    const float* dyr = dy.data() + r * d;
    float s = -0.0f;
    for (size_t j = 0; j < d; ++j) s = s + xr[j] * xr[j];
    const float inv = 1.0f / std::sqrt(eps + s / fd);
    float dot = 0.0f;
    for (size_t j = 0; j < d; ++j) {
      const float g = offset_one ? gamma[j] + 1.0f : gamma[j];
      dot = dot + (dyr[j] * g) * xr[j];
    }
    const float c = inv * inv * inv / fd;
    for (size_t j = 0; j < d; ++j) {
      const float g = offset_one ? gamma[j] + 1.0f : gamma[j];
      dx[r * d + j] = (inv * g) * dyr[j] - dot * (c * xr[j]);
    }
    if (!frozen) {
      for (size_t j = 0; j < d; ++j) grad[j] = grad[j] + (xr[j] * dyr[j]) * inv;
    }
  }
  return dx;
}

bool RmsNorm::sgd_step(float lr, float momentum_coeff) {
  return sgd_param(gamma, grad, momentum, frozen, lr, momentum_coeff);
}

void RmsNorm::adamw_step(const OptimizerStepParams& p) {
  if (!frozen && grad.size() == dim && gamma.size() == dim) {
    cpu::adamw_update(gamma, grad, adam_m, adam_v, p);
  }
}

void push_linear(BlockParams& out, std::string_view prefix, const Linear& l) {
  const std::string name = std::string(prefix) + ".w";
  out.tensors.push_back(NamedTensor::make(
      name, {static_cast<uint32_t>(l.in_dim), static_cast<uint32_t>(l.out_dim)}, l.weight));
  push_opt(out, name, l.adam_m, l.adam_v, l.momentum);
}

void push_rms(BlockParams& out, std::string_view prefix, const RmsNorm& n) {
  const std::string name = std::string(prefix) + ".gamma";
  out.tensors.push_back(NamedTensor::make(name, {static_cast<uint32_t>(n.dim)}, n.gamma));
  push_opt(out, name, n.adam_m, n.adam_v, n.momentum);
}

}  // namespace quorvane::backend::components::primitives

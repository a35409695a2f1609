#include "backend/cpu/optimizer.h"

#include <algorithm>
#include <cmath>

#include "backend/cpu/pool.h"

namespace quorvane::backend::cpu {

float powi_f32(float base, uint32_t t) {
  float r = 1.0f;
  float b = base;
  while (t != 0) {
    if (t & 1u) r *= b;
    t >>= 1;
    if (t != 0) b *= b;
  }
  return r;
}

void adamw_update(std::span<float> param, std::span<float> grad, std::vector<float>& m,
                  std::vector<float>& v, const OptimizerStepParams& p) {
  if (!std::isfinite(p.grad_scale)) {
    for (auto& g : grad) g = 0.0f;
    return;
  }
  if (m.size() != param.size()) {
    m.assign(param.size(), 0.0f);
    v.assign(param.size(), 0.0f);
  }
  const float b1 = p.betas[0];
  const float b2 = p.betas[1];
  const auto t = static_cast<uint32_t>(std::max<uint64_t>(p.step, 1));
  const float bc1 = 1.0f - powi_f32(b1, t);
  const float bc2 = 1.0f - powi_f32(b2, t);
  const float lr = (p.rule == OptimizerRule::kMuon && p.muon_aux_lr) ? *p.muon_aux_lr : p.lr;
  const float s = p.grad_scale;
  const float wd = p.weight_decay;
  const float eps = p.eps;
  const size_t n = std::min({param.size(), grad.size(), m.size(), v.size()});
  float* __restrict pp = param.data();
  float* __restrict gp = grad.data();
  float* __restrict mp = m.data();
  float* __restrict vp = v.data();
  auto range = [=](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      float g = s * gp[i];
      mp[i] = b1 * mp[i] + (1.0f - b1) * g;
      vp[i] = g * ((1.0f - b2) * g) + b2 * vp[i];
      pp[i] = pp[i] - lr * (wd * pp[i] + mp[i] / bc1 / (eps + std::sqrt(vp[i] / bc2)));
      gp[i] = 0.0f;
    }
  };
  if (param.size() >= kAdamwParallelThreshold) {
    constexpr size_t kChunk = 16384;
    parallel_chunks((n + kChunk - 1) / kChunk,
                    [&](size_t c) { range(c * kChunk, std::min(n, (c + 1) * kChunk)); });
  } else {
    range(0, n);
  }
}

namespace {

constexpr float kNewtonSchulz5[5][3] = {{3.4445f, -4.7750f, 2.0315f},
                                        {3.4445f, -4.7750f, 2.0315f},
                                        {3.4445f, -4.7750f, 2.0315f},
                                        {3.4445f, -4.7750f, 2.0315f},
                                        {3.4445f, -4.7750f, 2.0315f}};
constexpr float kPolarExpress5[5][3] = {{8.156555f, -22.483294f, 15.87877f},
                                        {4.04293f, -2.8089175f, 0.50001782f},
                                        {3.8916678f, -2.772484f, 0.50606483f},
                                        {3.2857537f, -2.3681295f, 0.46449023f},
                                        {2.3465414f, -1.7097828f, 0.4232355f}};

}  // namespace

void orthogonalize_polynomial(std::vector<float>& out, std::span<const float> u, size_t rows,
                              size_t cols, const float (&coeffs)[5][3], bool polar) {
  const bool transposed = rows > cols;
  const size_t n = transposed ? cols : rows;
  const size_t w = transposed ? rows : cols;
  std::vector<float> x(n * w);
  if (transposed) {
    for (size_t i = 0; i < rows; ++i)
      for (size_t j = 0; j < cols; ++j) x[j * rows + i] = u[i * cols + j];
  } else {
    std::copy(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(n * w), x.begin());
  }
  float sq = 0.0f;
  for (float e : x) sq += e * e;
  const float s = std::sqrt(sq);
  const float d = polar ? s * 1.02f + 1e-6f : std::fmax(s, 1.0f);
  const float inv = 1.0f / d;
  for (auto& e : x) e *= inv;

  std::vector<float> a(n * n), a2(n * n), bm(n * n), next(n * w);
  for (const auto& tri : coeffs) {
    const float ca = tri[0], cb = tri[1], cc = tri[2];
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) {
        float acc = 0.0f;
        for (size_t k = 0; k < w; ++k) acc += x[i * w + k] * x[j * w + k];
        a[i * n + j] = acc;
      }
    for (size_t i = 0; i < n; ++i) {
      float* row = &a2[i * n];
      std::fill(row, row + n, 0.0f);
      for (size_t k = 0; k < n; ++k) {
        const float aik = a[i * n + k];
        const float* ak = &a[k * n];
        for (size_t j = 0; j < n; ++j) row[j] += aik * ak[j];
      }
    }
    for (size_t i = 0; i < n * n; ++i) bm[i] = cb * a[i] + cc * a2[i];
    for (size_t i = 0; i < n; ++i) {
      float* row = &next[i * w];
      for (size_t j = 0; j < w; ++j) row[j] = ca * x[i * w + j];
      for (size_t k = 0; k < n; ++k) {
        const float bik = bm[i * n + k];
        const float* xk = &x[k * w];
        for (size_t j = 0; j < w; ++j) row[j] += bik * xk[j];
      }
    }
    std::swap(x, next);
  }
  out.assign(rows * cols, 0.0f);
  if (transposed) {
    for (size_t i = 0; i < rows; ++i)
      for (size_t j = 0; j < cols; ++j) out[i * cols + j] = x[j * rows + i];
  } else {
    std::copy(x.begin(), x.end(), out.begin());
  }
}

void muon_orthogonalize(std::vector<float>& out, std::span<const float> u, size_t rows, size_t cols,
                        MuonOrthogonalizer kind) {
  if (kind == MuonOrthogonalizer::kPolarExpress5) {
    orthogonalize_polynomial(out, u, rows, cols, kPolarExpress5, true);
  } else {
    orthogonalize_polynomial(out, u, rows, cols, kNewtonSchulz5, false);
  }
}

void muon_update_matrix_with_variance(std::span<float> param, std::span<float> grad,
                                      std::vector<float>& momentum, std::vector<float>& variance,
                                      size_t rows, size_t cols, const OptimizerStepParams& p) {
  if (!std::isfinite(p.grad_scale)) {
    for (auto& g : grad) g = 0.0f;
    return;
  }
  const size_t len = param.size();
  if (momentum.size() != len) momentum.assign(len, 0.0f);
  const float mu = p.nag_momentum;
  const float s = p.grad_scale;
  std::vector<float> nesterov;
  std::span<const float> u;
  if (p.muon_nesterov) {
    nesterov.resize(len);
    for (size_t i = 0; i < len; ++i) {
      float a = (1.0f - mu) * (s * grad[i]);
      momentum[i] = a + mu * momentum[i];
      nesterov[i] = a + mu * momentum[i];
    }
    u = nesterov;
  } else {
    for (size_t i = 0; i < len; ++i) momentum[i] = mu * momentum[i] + s * grad[i];
    u = momentum;
  }
  std::vector<float> o;
  muon_orthogonalize(o, u, rows, cols, p.muon_orthogonalizer);

  if (p.muon_variance_beta2) {
    const float beta = *p.muon_variance_beta2;
    if (variance.size() != len) variance.assign(len, 0.0f);
    const size_t r = std::min(rows, cols);
    const float rf = static_cast<float>(r);
    const bool by_rows = rows >= cols;
    const size_t nstat = by_rows ? rows : cols;
    std::vector<float> q(nstat, 0.0f);
    if (by_rows) {
      for (size_t i = 0; i < rows; ++i) {
        float acc = 0.0f;
        for (size_t j = 0; j < cols; ++j) acc += o[i * cols + j] * o[i * cols + j];
        q[i] = acc / rf;
      }
    } else {
      for (size_t j = 0; j < cols; ++j) {
        float acc = 0.0f;
        for (size_t i = 0; i < rows; ++i) acc += o[i * cols + j] * o[i * cols + j];
        q[j] = acc / rf;
      }
    }
    constexpr float kFloor = 1e-10f;
    float total = 0.0f;
    float weighted = 0.0f;
    for (size_t i = 0; i < nstat; ++i) {
      variance[i] = (1.0f - beta) * q[i] + beta * variance[i];
      total += q[i];
      weighted += (rf * q[i]) / std::fmax(variance[i], kFloor);
    }
    const float k = std::sqrt((total * rf) / std::fmax(weighted, kFloor));
    for (size_t i = 0; i < nstat; ++i) {
      const float f = k * (1.0f / std::sqrt(std::fmax(variance[i], kFloor)));
      if (by_rows) {
        for (size_t j = 0; j < cols; ++j) o[i * cols + j] *= f;
      } else {
        for (size_t row = 0; row < rows; ++row) o[row * cols + i] *= f;
      }
    }
  }

  const float shape =
      p.muon_shape_scale
          ? std::sqrt(std::fmax(static_cast<float>(rows) / static_cast<float>(cols), 1.0f))
          : 1.0f;
  for (size_t i = 0; i < len; ++i) {
    const float d = shape * o[i];
    float decay = p.weight_decay * param[i];
    if (p.muon_cautious_weight_decay && !(d * param[i] >= 0.0f)) decay = 0.0f;
    param[i] = param[i] - p.lr * (d + decay);
    grad[i] = 0.0f;
  }
}

bool sgd_update(std::span<float> param, std::span<float> grad, std::vector<float>& velocity,
                float lr, float momentum) {
  if (velocity.size() != param.size()) velocity.assign(param.size(), 0.0f);
  bool finite = true;
  for (size_t i = 0; i < param.size(); ++i) {
    const float g = grad[i];
    velocity[i] = momentum * velocity[i] + g;
    param[i] = param[i] - lr * (g + momentum * velocity[i]);
    grad[i] = 0.0f;
    finite = finite && std::isfinite(velocity[i]) && std::isfinite(param[i]);
  }
  return finite;
}

}  // namespace quorvane::backend::cpu

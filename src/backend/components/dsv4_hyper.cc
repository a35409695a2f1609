#include "backend/components/dsv4_hyper.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>

#include "backend/components/check.h"
#include "backend/formats/quant.h"

namespace quorvane::backend::components {

namespace {

float sigma(float z) { return 1.0f / (std::exp(-z) + 1.0f); }

// xn = x / sqrt(norm_eps + sum x^2 / len), no weight.
std::vector<float> rms_copy(std::span<const float> x, float eps) {
  float s = -0.0f;
  for (float v : x) s = s + v * v;
  const float inv = 1.0f / std::sqrt(eps + s / static_cast<float>(x.size()));
  std::vector<float> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] * inv;
  return out;
}

float dot(const float* a, std::span<const float> b) {
  float s = -0.0f;
  for (size_t i = 0; i < b.size(); ++i) s = s + a[i] * b[i];
  return s;
}

BackendError short_tensor(std::string_view prefix, std::string_view what, size_t got, size_t want) {
  return BackendError::io(
      fmt::format("v4: `{}.{}` holds {} values, need at least {}", prefix, what, got, want));
}

void col_normalise(std::vector<float>& M, size_t n, float eps) {
  for (size_t k = 0; k < n; ++k) {
    float c = eps;
    for (size_t j = 0; j < n; ++j) c = c + M[j * n + k];
    for (size_t j = 0; j < n; ++j) M[j * n + k] = M[j * n + k] / c;
  }
}

}  // namespace

std::expected<std::vector<float>, BackendError> raw(const BlockParams& block,
                                                    std::string_view name) {
  auto t = block.require(name);
  if (!t) return std::unexpected(t.error());
  const auto& p = (*t)->payload;
  if (const auto* d = std::get_if<std::vector<float>>(&p)) return *d;
  if (const auto* q = std::get_if<QuantBlob>(&p))
    return quant::dequantize(q->scheme, q->bytes.as_slice(), q->n);
  return std::unexpected(
      BackendError::io(fmt::format("tensor `{}`: native raw payload unsupported by CPU", name)));
}

std::expected<HyperConnection, BackendError> HyperConnection::load(const BlockParams& block,
                                                                   std::string_view prefix,
                                                                   uint64_t n, uint64_t hidden,
                                                                   uint64_t sinkhorn_iters,
                                                                   float hc_eps, float norm_eps) {
  const std::string p(prefix);
  auto fn = raw(block, p + ".fn");
  if (!fn) return std::unexpected(fn.error());
  auto base = raw(block, p + ".base");
  if (!base) return std::unexpected(base.error());
  auto scale = raw(block, p + ".scale");
  if (!scale) return std::unexpected(scale.error());
  const size_t rows = mul_size(n, n + 2);
  if (fn->size() < mul_size(rows, n, hidden))
    return std::unexpected(short_tensor(p, "fn", fn->size(), rows * n * hidden));
  if (base->size() < rows) return std::unexpected(short_tensor(p, "base", base->size(), rows));
  if (scale->size() < 3) return std::unexpected(short_tensor(p, "scale", scale->size(), 3));
  HyperConnection h;
  h.fn = std::move(*fn);
  h.base = std::move(*base);
  h.hc_mult = n;
  h.hidden = hidden;
  h.sinkhorn_iters = sinkhorn_iters;
  h.hc_eps = hc_eps;
  h.norm_eps = norm_eps;
  for (size_t i = 0; i < 3; ++i) h.scale[i] = (*scale)[i];
  return h;
}

HyperMix HyperConnection::forward(std::span<const float> streams, size_t rows) const {
  const size_t n = hc_mult, D = hidden, nd = mul_size(n, D), L = mul_size(n, n + 2);
  require_range(streams.size() >= mul_size(rows, nd), "hyper-connection streams too short");
  require_range(fn.size() >= mul_size(L, nd) && base.size() >= L,
                "hyper-connection weights too short");
  HyperMix out;
  out.post.resize(rows * n);
  out.comb.resize(mul_size(rows, n, n));
  out.mixed.assign(rows * D, 0.0f);
  std::vector<float> l(L), pre(n), M(n * n), z(n);
  for (size_t r = 0; r < rows; ++r) {
    auto x = streams.subspan(r * nd, nd);
    auto xn = rms_copy(x, norm_eps);
    for (size_t m = 0; m < L; ++m) l[m] = dot(fn.data() + m * nd, xn);
    for (size_t i = 0; i < n; ++i) {
      pre[i] = hc_eps + sigma(scale[0] * l[i] + base[i]);
      out.post[r * n + i] = 2.0f * sigma(scale[1] * l[n + i] + base[n + i]);
    }
    for (size_t j = 0; j < n; ++j) {
      float mx = -std::numeric_limits<float>::infinity();
      for (size_t k = 0; k < n; ++k) {
        z[k] = scale[2] * l[2 * n + j * n + k] + base[2 * n + j * n + k];
        if (z[k] > mx) mx = z[k];
      }
      float sum = 0.0f;
      for (size_t k = 0; k < n; ++k) {
        z[k] = std::exp(z[k] - mx);
        sum = sum + z[k];
      }
      for (size_t k = 0; k < n; ++k) M[j * n + k] = hc_eps + z[k] / sum;
    }
    col_normalise(M, n, hc_eps);
    for (uint64_t it = 1; it < sinkhorn_iters; ++it) {
      for (size_t j = 0; j < n; ++j) {
        float t = 0.0f;
        for (size_t k = 0; k < n; ++k) t = t + M[j * n + k];
        t = t + hc_eps;
        for (size_t k = 0; k < n; ++k) M[j * n + k] = M[j * n + k] / t;
      }
      col_normalise(M, n, hc_eps);
    }
    std::copy(M.begin(), M.end(), out.comb.begin() + r * n * n);
    for (size_t d = 0; d < D; ++d) {
      float s = 0.0f;
      for (size_t k = 0; k < n; ++k) s = s + pre[k] * x[k * D + d];
      out.mixed[r * D + d] = s;
    }
  }
  return out;
}

std::expected<HyperHead, BackendError> HyperHead::load(const BlockParams& block, uint64_t n,
                                                       uint64_t hidden, float hc_eps,
                                                       float norm_eps) {
  auto fn = raw(block, "hc_head.fn");
  if (!fn) return std::unexpected(fn.error());
  auto base = raw(block, "hc_head.base");
  if (!base) return std::unexpected(base.error());
  auto scale = raw(block, "hc_head.scale");
  if (!scale) return std::unexpected(scale.error());
  if (fn->size() < mul_size(n, n, hidden))
    return std::unexpected(short_tensor("hc_head", "fn", fn->size(), n * n * hidden));
  if (base->size() < n) return std::unexpected(short_tensor("hc_head", "base", base->size(), n));
  if (scale->empty()) return std::unexpected(short_tensor("hc_head", "scale", 0, 1));
  HyperHead h;
  h.fn = std::move(*fn);
  h.base = std::move(*base);
  h.hc_mult = n;
  h.hidden = hidden;
  h.hc_eps = hc_eps;
  h.norm_eps = norm_eps;
  h.scale = (*scale)[0];
  return h;
}

std::vector<float> HyperHead::forward(std::span<const float> streams, size_t rows) const {
  const size_t n = hc_mult, D = hidden, nd = mul_size(n, D);
  require_range(streams.size() >= mul_size(rows, nd), "hyper head streams too short");
  require_range(fn.size() >= mul_size(n, nd) && base.size() >= n, "hyper head weights too short");
  std::vector<float> out(rows * D, 0.0f);
  std::vector<float> w(n);
  for (size_t r = 0; r < rows; ++r) {
    auto x = streams.subspan(r * nd, nd);
    if (n == 0) continue;
    auto xn = rms_copy(x, norm_eps);
    for (size_t k = 0; k < n; ++k)
      w[k] = hc_eps + sigma(scale * dot(fn.data() + k * nd, xn) + base[k]);
    for (size_t d = 0; d < D; ++d) {
      float s = 0.0f;
      for (size_t k = 0; k < n; ++k) s = s + w[k] * x[k * D + d];
      out[r * D + d] = s;
    }
  }
  return out;
}

std::vector<float> stream_update(std::span<const float> old, std::span<const float> post,
                                 std::span<const float> comb, std::span<const float> delta,
                                 size_t rows, size_t n, size_t D) {
  const size_t nd = mul_size(n, D);
  require_range(old.size() >= mul_size(rows, nd) && post.size() >= rows * n &&
                    comb.size() >= mul_size(rows, n, n) && delta.size() >= rows * D,
                "stream update inputs too short");
  std::vector<float> out(rows * nd);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t j = 0; j < n; ++j) {
      for (size_t d = 0; d < D; ++d) {
        float s = post[r * n + j] * delta[r * D + d];
        for (size_t k = 0; k < n; ++k)
          s = s + comb[r * n * n + k * n + j] * old[r * nd + k * D + d];
        out[r * nd + j * D + d] = s;
      }
    }
  }
  return out;
}

}  // namespace quorvane::backend::components

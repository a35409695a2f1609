#include "backend/cpu/lora.h"

#include <cmath>

#include "backend/cpu/optimizer.h"
#include "backend/cpu/rng.h"

namespace quorvane::backend::cpu {

LoraAdapter LoraAdapter::init(uint64_t seed, size_t in_dim, size_t out_dim, size_t rank,
                              float alpha) {
  LoraAdapter ad;
  ad.in_dim = in_dim;
  ad.out_dim = out_dim;
  ad.rank = rank;
  ad.scale = alpha / static_cast<float>(rank);
  SeededRng rng(seed);
  const float bound = std::sqrt(1.0f / static_cast<float>(in_dim));
  ad.a.resize(in_dim * rank);
  for (auto& w : ad.a) w = bound * (2.0f * rng.uniform() - 1.0f);
  ad.b.assign(rank * out_dim, 0.0f);
  return ad;
}

namespace detail {

std::vector<float> lora_hidden(const LoraAdapter& ad, std::span<const float> x, size_t rows) {
  const size_t in = ad.in_dim, rk = ad.rank;
  std::vector<float> h(rows * rk, 0.0f);
  for (size_t r = 0; r < rows; ++r) {
    float* hr = &h[r * rk];
    for (size_t i = 0; i < in; ++i) {
      const float xi = x[r * in + i];
      const float* ai = &ad.a[i * rk];
      for (size_t m = 0; m < rk; ++m) hr[m] += xi * ai[m];
    }
  }
  return h;
}

void lora_apply_hidden(const LoraAdapter& ad, std::span<const float> h, std::span<float> out,
                       size_t rows) {
  const size_t rk = ad.rank, outd = ad.out_dim;
  std::vector<float> acc(outd);
  for (size_t r = 0; r < rows; ++r) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (size_t m = 0; m < rk; ++m) {
      const float hm = h[r * rk + m];
      const float* bm = &ad.b[m * outd];
      for (size_t k = 0; k < outd; ++k) acc[k] += hm * bm[k];
    }
    float* yr = &out[r * outd];
    for (size_t k = 0; k < outd; ++k) yr[k] += ad.scale * acc[k];
  }
}

}  // namespace detail

void LoraAdapter::forward_delta(std::span<const float> x, std::span<float> out, size_t rows) const {
  auto h = detail::lora_hidden(*this, x, rows);
  detail::lora_apply_hidden(*this, h, out, rows);
}

void LoraAdapter::allocate_grads() {
  grad::allocate(grad_a, rank * in_dim);
  grad::allocate(grad_b, rank * out_dim);
}

void LoraAdapter::backward_delta(std::span<const float> dy, std::span<const float> x,
                                 std::span<float> dx, size_t rows) {
  allocate_grads();
  auto h = detail::lora_hidden(*this, x, rows);
  const size_t in = in_dim, outd = out_dim, rk = rank;
  // grad_B[m][k] += scale * sum_r h[r][m] dy[r][k]
  std::vector<float> acc(outd);
  for (size_t m = 0; m < rk; ++m) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (size_t r = 0; r < rows; ++r) {
      const float hm = h[r * rk + m];
      for (size_t k = 0; k < outd; ++k) acc[k] += hm * dy[r * outd + k];
    }
    for (size_t k = 0; k < outd; ++k) grad_b[m * outd + k] += scale * acc[k];
  }
  // dh[r][m] = scale * sum_k dy[r][k] B[m][k]
  std::vector<float> dh(rows * rk);
  for (size_t r = 0; r < rows; ++r)
    for (size_t m = 0; m < rk; ++m) {
      float s = 0.0f;
      for (size_t k = 0; k < outd; ++k) s += dy[r * outd + k] * b[m * outd + k];
      dh[r * rk + m] = scale * s;
    }
  for (size_t r = 0; r < rows; ++r)
    for (size_t i = 0; i < in; ++i) {
      const float xi = x[r * in + i];
      float s = 0.0f;
      for (size_t m = 0; m < rk; ++m) {
        grad_a[i * rk + m] += xi * dh[r * rk + m];
        s += dh[r * rk + m] * a[i * rk + m];
      }
      dx[r * in + i] += s;
    }
}

}  // namespace quorvane::backend::cpu

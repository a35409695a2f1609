#include "backend/cpu/linear.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "backend/cpu/fatal.h"
#include "backend/cpu/matmul.h"
#include "backend/cpu/pool.h"
#include "backend/cpu/rng.h"
#include "backend/formats/quant.h"

namespace quorvane::backend::cpu {

std::vector<float> TwoBitWeight::decode() const {
  std::vector<float> out(len);
  for (size_t n = 0; n < len; ++n) {
    const size_t b = n / block;
    const auto code = static_cast<float>((codes[n / 4] >> (2 * (n % 4))) & 3u);
    out[n] = mins[b] + scales[b] * code;
  }
  return out;
}

Linear Linear::init(uint64_t seed, size_t in_dim, size_t out_dim) {
  Linear l;
  l.in_dim = in_dim;
  l.out_dim = out_dim;
  SeededRng rng(seed);
  const float s = std::sqrt(2.0f / static_cast<float>(in_dim)) * 0.5f;
  l.weight.resize(in_dim * out_dim);
  for (auto& w : l.weight) w = s * (2.0f * rng.uniform() - 1.0f);
  l.bias.assign(out_dim, 0.0f);
  return l;
}

namespace {

size_t work_of(size_t rows, size_t in, size_t out) {
  size_t w = 0;
  if (__builtin_mul_overflow(rows, in, &w) || __builtin_mul_overflow(w, out, &w)) {
    return std::numeric_limits<size_t>::max();
  }
  return w;
}

void dense_forward(const float* w, const float* bias, size_t in, size_t out,
                   std::span<const float> x, size_t rows, std::vector<float>& y) {
  y.assign(rows * out, 0.0f);
  if (rows == 0 || in == 0 || out == 0) {
    if (bias != nullptr)
      for (size_t r = 0; r < rows; ++r) std::copy(bias, bias + out, y.begin() + r * out);
    return;
  }
  ordered_matmul({.a = x.data(),
                  .a_row = in,
                  .a_col = 1,
                  .b = w,
                  .b_row = out,
                  .m = rows,
                  .k = in,
                  .n = out,
                  .c = y.data(),
                  .c_row = out,
                  .init = bias},
                 work_of(rows, in, out) >= kLinearParallelWork);
}

}  // namespace

std::expected<void, BackendError> Linear::set_raw_weight(RawWeight raw) {
  const auto scheme = quant_scheme_from_tag(raw.kind);
  if (!scheme) {
    return std::unexpected(BackendError::weights(
        0, "raw_weight",
        WeightFault{WeightFault::Unsupported{"quantisation kind above the last scheme"}}));
  }
  if (uint64_t{raw.count} != uint64_t{in_dim} * uint64_t{out_dim}) {
    return std::unexpected(BackendError::shape(
        {static_cast<uint32_t>(out_dim), static_cast<uint32_t>(in_dim)}, {raw.count}));
  }
  const auto need = encoded_len(*scheme, raw.count);
  if (!need || *need > raw.blob.bytes.size()) {
    return std::unexpected(BackendError::weights(
        0, "raw_weight",
        WeightFault{WeightFault::Unsupported{"stored bytes too short for the element count"}}));
  }
  raw_weight = std::move(raw);
  weight.clear();
  weight.shrink_to_fit();
  return {};
}

void Linear::forward_infer_into(std::span<const float> x, size_t rows,
                                std::vector<float>& out) const {
  const float* b = no_bias ? nullptr : bias.data();
  if (raw_weight) {
    // Stored [out][in]; the product wants [in][out].
    const auto values = quant::dequantize(*quant_scheme_from_tag(raw_weight->kind),
                                          raw_weight->blob.bytes.as_slice(), raw_weight->count);
    std::vector<float> w(values.size());
    for (size_t o = 0; o < out_dim; ++o)
      for (size_t i = 0; i < in_dim; ++i) w[i * out_dim + o] = values[o * in_dim + i];
    dense_forward(w.data(), b, in_dim, out_dim, x, rows, out);
    return;
  }
  if (two_bit) {
    auto w = two_bit->decode();
    dense_forward(w.data(), b, in_dim, out_dim, x, rows, out);
    return;
  }
  dense_forward(weight.data(), b, in_dim, out_dim, x, rows, out);
}

std::vector<float> Linear::forward_infer(std::span<const float> x, size_t rows) const {
  std::vector<float> out;
  forward_infer_into(x, rows, out);
  return out;
}

void Linear::forward_infer_lora_into(std::span<const float> x, size_t rows,
                                     std::span<const std::optional<uint32_t>> ids,
                                     std::vector<float>& out) const {
  forward_infer_into(x, rows, out);
  if (ids.empty() || adapters.empty()) return;
  std::map<uint32_t, std::vector<size_t>> groups;
  const size_t n = std::min(rows, ids.size());
  for (size_t r = 0; r < n; ++r) {
    if (ids[r] && adapters.contains(*ids[r])) groups[*ids[r]].push_back(r);
  }
  for (const auto& [id, members] : groups) {
    const LoraAdapter& ad = adapters.at(id);
    const size_t k = members.size();
    std::vector<float> xin(k * in_dim);
    for (size_t i = 0; i < k; ++i) std::copy_n(&x[members[i] * in_dim], in_dim, &xin[i * in_dim]);
    std::vector<float> delta(k * out_dim, 0.0f);
    ad.forward_delta(xin, delta, k);
    for (size_t i = 0; i < k; ++i)
      for (size_t c = 0; c < out_dim; ++c) out[members[i] * out_dim + c] += delta[i * out_dim + c];
  }
}

std::vector<float> Linear::forward_infer_lora(std::span<const float> x, size_t rows,
                                              std::span<const std::optional<uint32_t>> ids) const {
  std::vector<float> out;
  forward_infer_lora_into(x, rows, ids, out);
  return out;
}

std::vector<float> Linear::forward(std::span<const float> x, size_t rows) {
  std::vector<float> y;
  forward_infer_into(x, rows, y);
  if (lora) {
    auto h = detail::lora_hidden(*lora, x, rows);
    detail::lora_apply_hidden(*lora, h, y, rows);
    lora->hidden = std::move(h);
    lora->cached_rows = rows;
  }
  cached_input =
      std::vector<float>(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(rows * in_dim));
  cached_rows = rows;
  return y;
}

std::vector<float> Linear::backward(std::span<const float> dy) {
  if (!cached_input) invariant_broken(kBackwardWithoutForward);
  std::vector<float> x = std::move(*cached_input);
  cached_input.reset();
  const size_t rows = cached_rows, in = in_dim, out = out_dim;
  const bool parallel = work_of(rows, in, out) >= kLinearParallelWork;

  // dx[r][j] = sum_t dy[r][t] W[j][t], t ascending: the ordered product of
  // dy with W transposed, whose rows are then contiguous.
  std::vector<float> wt(in * out);
  auto transpose_rows = [&](size_t t) {
    for (size_t j = 0; j < in; ++j) wt[t * in + j] = weight[j * out + t];
  };
  if (parallel) {
    parallel_chunks(out, transpose_rows);
  } else {
    for (size_t t = 0; t < out; ++t) transpose_rows(t);
  }
  std::vector<float> dx(rows * in, 0.0f);
  ordered_matmul({.a = dy.data(),
                  .a_row = out,
                  .a_col = 1,
                  .b = wt.data(),
                  .b_row = in,
                  .m = rows,
                  .k = out,
                  .n = in,
                  .c = dx.data(),
                  .c_row = in},
                 parallel);

  if (!frozen) {
    // grad_weight[j][k] += (sum over r ascending of x[r][j] dy[r][k]): the
    // sum is formed from zero and then added, with x read transposed.
    grad::allocate(grad_weight, in * out);
    ordered_matmul({.a = x.data(),
                    .a_row = 1,
                    .a_col = in,
                    .b = dy.data(),
                    .b_row = out,
                    .m = in,
                    .k = rows,
                    .n = out,
                    .c = grad_weight.data(),
                    .c_row = out,
                    .accumulate = true},
                   parallel);
    if (!no_bias) {
      grad::allocate(grad_bias, out);
      std::vector<float> acc(out, 0.0f);
      for (size_t r = 0; r < rows; ++r)
        for (size_t k = 0; k < out; ++k) acc[k] += dy[r * out + k];
      for (size_t k = 0; k < out; ++k) grad_bias[k] += acc[k];
    }
  }

  if (lora) {
    LoraAdapter& ad = *lora;
    ad.allocate_grads();
    if (!ad.hidden) invariant_broken(kLoraBackwardWithoutForward);
    const std::vector<float>& h = *ad.hidden;
    const size_t rk = ad.rank;
    std::vector<float> acc(out);
    for (size_t i = 0; i < rk; ++i) {
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (size_t r = 0; r < rows; ++r) {
        const float hi = h[r * rk + i];
        for (size_t k = 0; k < out; ++k) acc[k] += hi * dy[r * out + k];
      }
      for (size_t k = 0; k < out; ++k) ad.grad_b[i * out + k] += ad.scale * acc[k];
    }
    std::vector<float> dh(rows * rk);
    for (size_t r = 0; r < rows; ++r)
      for (size_t i = 0; i < rk; ++i) {
        float s = 0.0f;
        for (size_t k = 0; k < out; ++k) s += dy[r * out + k] * ad.b[i * out + k];
        dh[r * rk + i] = ad.scale * s;
      }
    std::vector<float> acc_a(rk);
    for (size_t j = 0; j < in; ++j) {
      std::fill(acc_a.begin(), acc_a.end(), 0.0f);
      for (size_t r = 0; r < rows; ++r) {
        const float xj = x[r * in + j];
        for (size_t i = 0; i < rk; ++i) acc_a[i] += xj * dh[r * rk + i];
      }
      for (size_t i = 0; i < rk; ++i) ad.grad_a[j * rk + i] += acc_a[i];
    }
    for (size_t r = 0; r < rows; ++r)
      for (size_t j = 0; j < in; ++j) {
        float s = 0.0f;
        for (size_t i = 0; i < rk; ++i) s += dh[r * rk + i] * ad.a[j * rk + i];
        dx[r * in + j] += s;
      }
  }
  return dx;
}

void Linear::allocate_base_grads() {
  grad::allocate(grad_weight, in_dim * out_dim);
  if (!no_bias) grad::allocate(grad_bias, out_dim);
}

namespace {

void lora_adamw(LoraAdapter& ad, const OptimizerStepParams& p) {
  if (std::isfinite(p.grad_scale)) ad.allocate_grads();
  adamw_update(ad.a, ad.grad_a, ad.m_a, ad.v_a, p);
  adamw_update(ad.b, ad.grad_b, ad.m_b, ad.v_b, p);
}

}  // namespace

void Linear::adamw_step(const OptimizerStepParams& p) {
  if (!frozen) {
    if (std::isfinite(p.grad_scale)) allocate_base_grads();
    adamw_update(weight, grad_weight, adam_m_weight, adam_v_weight, p);
    if (!no_bias) adamw_update(bias, grad_bias, adam_m_bias, adam_v_bias, p);
  }
  if (lora) lora_adamw(*lora, p);
}

void Linear::muon_step(const OptimizerStepParams& p) {
  if (!frozen) {
    allocate_base_grads();
    muon_update_matrix_with_variance(weight, grad_weight, momentum_weight, adam_v_weight, in_dim,
                                     out_dim, p);
    if (!no_bias) adamw_update(bias, grad_bias, adam_m_bias, adam_v_bias, p);
  }
  if (lora) lora_adamw(*lora, p);
}

bool Linear::sgd_step(float lr, float momentum) {
  if (frozen) return true;
  allocate_base_grads();
  if (momentum_weight.size() != weight.size()) {
    momentum_weight.assign(weight.size(), 0.0f);
    momentum_bias.assign(bias.size(), 0.0f);
  }
  bool finite = sgd_update(weight, grad_weight, momentum_weight, lr, momentum);
  if (!no_bias) finite = sgd_update(bias, grad_bias, momentum_bias, lr, momentum) && finite;
  return finite;
}

void Linear::quantize_2bit(size_t block) {
  if (two_bit || weight.empty() || block == 0) return;
  const size_t n = weight.size();
  const size_t blocks = (n + block - 1) / block;
  TwoBitWeight q;
  q.codes.assign((n + 3) / 4, 0);
  q.mins.resize(blocks);
  q.scales.resize(blocks);
  q.block = block;
  q.len = n;
  for (size_t b = 0; b < blocks; ++b) {
    const size_t lo = b * block, hi = std::min(n, lo + block);
    float mn = std::numeric_limits<float>::infinity();
    float mx = -std::numeric_limits<float>::infinity();
    for (size_t i = lo; i < hi; ++i) {
      if (std::isnan(weight[i])) continue;
      mn = std::min(mn, weight[i]);
      mx = std::max(mx, weight[i]);
    }
    if (mn > mx) mn = mx = 0.0f;  // a block of NaNs only
    const float s = mx > mn ? (mx - mn) / 3.0f : 1.0f;
    for (size_t i = lo; i < hi; ++i) {
      const float c = std::round((weight[i] - mn) / s);
      uint8_t code = 0;
      if (c >= 3.0f) {
        code = 3;
      } else if (c > 0.0f) {
        code = static_cast<uint8_t>(c);
      }
      q.codes[i / 4] |= static_cast<uint8_t>(code << (2 * (i % 4)));
    }
    q.mins[b] = mn;
    q.scales[b] = s;
  }
  two_bit = std::move(q);
  weight.clear();
  weight.shrink_to_fit();
}

}  // namespace quorvane::backend::cpu

#include "backend/cpu/attention.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "backend/cpu/fatal.h"
#include "backend/cpu/mlp.h"
#include "backend/cpu/rng.h"

namespace quorvane::backend::cpu {

float softplus_cut(float z) { return z > 20.0f ? z : std::log(std::exp(z) + 1.0f); }

std::expected<ValueEmbedding, BackendError> ValueEmbedding::build(
    const models::ValueEmbeddingConfig& cfg, uint64_t seed, size_t vocab, size_t hidden,
    size_t num_kv_heads, size_t head_dim) {
  const size_t row_width = num_kv_heads * head_dim;
  const size_t bound = std::min(row_width, hidden);
  if (cfg.gate_input_dim < 1 || cfg.gate_input_dim > bound) {
    return std::unexpected(BackendError::io("value-embedding gate_input_dim " +
                                            std::to_string(cfg.gate_input_dim) +
                                            " must be in 1..=" + std::to_string(bound)));
  }
  if (!std::isfinite(cfg.gate_scale) || !(cfg.gate_scale > 0.0f)) {
    return std::unexpected(
        BackendError::io("value-embedding gate_scale must be finite and positive"));
  }
  if (!std::isfinite(cfg.init_std) || cfg.init_std < 0.0f) {
    return std::unexpected(
        BackendError::io("value-embedding init_std must be finite and non-negative"));
  }
  ValueEmbedding ve;
  ve.vocab = vocab;
  ve.row_width = row_width;
  ve.num_gates = num_kv_heads;
  ve.head_dim = head_dim;
  ve.gate_input_dim = cfg.gate_input_dim;
  ve.gate_scale = cfg.gate_scale;
  ve.table.resize(vocab * row_width);
  SeededRng rng(seed);
  constexpr float kTwoPi = 6.2831855f;
  constexpr float kMinNormal = 1.1754944e-38f;
  for (size_t i = 0; i < ve.table.size(); i += 2) {
    const float u1 = std::max(rng.uniform(), kMinNormal);
    const float u2 = rng.uniform();
    const float r = std::sqrt(-2.0f * std::log(u1));
    ve.table[i] = cfg.init_std * r * std::cos(kTwoPi * u2);
    if (i + 1 < ve.table.size()) ve.table[i + 1] = cfg.init_std * r * std::sin(kTwoPi * u2);
  }
  ve.value_gate = Linear::init(seed ^ 0x6a7e, 2 * cfg.gate_input_dim, num_kv_heads);
  ve.value_gate.no_bias = true;
  for (auto& b : ve.value_gate.bias) b = 0.0f;
  return ve;
}

std::expected<void, BackendError> ValueEmbedding::forward(std::span<const float> normed,
                                                          size_t hidden,
                                                          std::span<const uint32_t> ids,
                                                          std::span<float> v, size_t rows) {
  if (ids.size() < rows) {
    return std::unexpected(
        BackendError::shape({static_cast<uint32_t>(rows)}, {static_cast<uint32_t>(ids.size())}));
  }
  for (size_t t = 0; t < rows; ++t) {
    if (ids[t] >= vocab) {
      return std::unexpected(BackendError::token_out_of_vocab(t, static_cast<uint32_t>(vocab)));
    }
  }
  const size_t gi = gate_input_dim;
  std::vector<float> rows_t(rows * row_width), gate_in(rows * 2 * gi);
  for (size_t t = 0; t < rows; ++t) {
    const float* src = &table[size_t{ids[t]} * row_width];
    std::copy(src, src + row_width, &rows_t[t * row_width]);
    std::copy_n(&normed[t * hidden], gi, &gate_in[t * 2 * gi]);
    std::copy_n(src, gi, &gate_in[t * 2 * gi + gi]);
  }
  auto z = value_gate.forward(gate_in, rows);
  std::vector<float> g(z.size());
  for (size_t i = 0; i < z.size(); ++i) g[i] = gate_scale * sigmoid(z[i]);
  for (size_t t = 0; t < rows; ++t)
    for (size_t k = 0; k < num_gates; ++k)
      for (size_t e = 0; e < head_dim; ++e) {
        const size_t l = t * row_width + k * head_dim + e;
        v[l] += g[t * num_gates + k] * rows_t[l];
      }
  cached_ids.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(rows));
  cached_table_rows = std::move(rows_t);
  cached_gates = std::move(g);
  return {};
}

std::vector<float> ValueEmbedding::backward(std::span<const float> dv, size_t rows, size_t hidden) {
  grad::allocate(table_grad, table.size());
  std::vector<float> dz(rows * num_gates, 0.0f);
  for (size_t t = 0; t < rows; ++t) {
    const size_t e = cached_ids[t];
    for (size_t k = 0; k < num_gates; ++k) {
      const float g = cached_gates[t * num_gates + k];
      float c = 0.0f;
      for (size_t n = 0; n < head_dim; ++n) {
        const size_t l = t * row_width + k * head_dim + n;
        table_grad[e * row_width + k * head_dim + n] += g * dv[l];
        c += dv[l] * cached_table_rows[l];
      }
      dz[t * num_gates + k] = g * c * (1.0f - g / gate_scale);
    }
  }
  auto dgin = value_gate.backward(dz);
  const size_t gi = gate_input_dim;
  std::vector<float> dx(rows * hidden, 0.0f);
  for (size_t t = 0; t < rows; ++t) {
    const size_t e = cached_ids[t];
    for (size_t j = 0; j < gi; ++j) {
      dx[t * hidden + j] += dgin[t * 2 * gi + j];
      table_grad[e * row_width + j] += dgin[t * 2 * gi + gi + j];
    }
  }
  return dx;
}

void ValueEmbedding::adamw_step(const OptimizerStepParams& p) {
  if (frozen) {
    grad::clear(table_grad);
  } else {
    if (std::isfinite(p.grad_scale)) grad::allocate(table_grad, table.size());
    adamw_update(table, table_grad, table_m, table_v, p);
  }
  value_gate.adamw_step(p);
}

float Mha::score_scale() const {
  return scale ? *scale : 1.0f / std::sqrt(static_cast<float>(head_dim));
}

void Mha::apply_out_gate(std::span<const float> x, std::span<float> attn, size_t rows, bool train) {
  if (!g_proj) return;
  std::vector<float> z;
  if (train) {
    z = g_proj->forward(x, rows);
    cached_pre_gate = std::vector<float>(attn.begin(), attn.end());
  } else {
    g_proj->forward_infer_into(x, rows, z);
  }
  const size_t h_count = num_heads, d = head_dim, g_width = g_proj->out_dim;
  if (rows != 0 && h_count != 0 && d != 0) {
    for (size_t r = 0; r < rows; ++r) {
      if (gate_per_head) {
        for (size_t h = 0; h < h_count; ++h) {
          const float f = softplus_cut(z[r * g_width + h]);
          for (size_t k = 0; k < d; ++k) attn[r * h_count * d + h * d + k] *= f;
        }
      } else {
        for (size_t j = 0; j < h_count * d; ++j)
          attn[r * h_count * d + j] *= softplus_cut(z[r * g_width + j]);
      }
    }
  }
  if (train) cached_gate_logits = std::move(z);
}

std::vector<float> Mha::out_gate_backward(std::span<float> dA, size_t rows) {
  if (!cached_gate_logits || !cached_pre_gate) invariant_broken("gate forward before backward");
  std::vector<float> z = std::move(*cached_gate_logits);
  std::vector<float> a = std::move(*cached_pre_gate);
  cached_gate_logits.reset();
  cached_pre_gate.reset();
  const size_t h_count = num_heads, d = head_dim, g_width = g_proj->out_dim;
  std::vector<float> dz(rows * g_width, 0.0f);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t h = 0; h < h_count; ++h) {
      for (size_t k = 0; k < d; ++k) {
        const size_t t = r * h_count * d + h * d + k;
        const size_t gidx = gate_per_head ? r * g_width + h : r * g_width + h * d + k;
        dz[gidx] += dA[t] * a[t];
        dA[t] = dA[t] * softplus_cut(z[gidx]);
      }
    }
  }
  const size_t n = std::min(dz.size(), z.size());
  for (size_t i = 0; i < n; ++i) dz[i] *= 1.0f / (1.0f + std::exp(-z[i]));
  return g_proj->backward(dz);
}

void Mha::attend(std::span<const float> q, std::span<const float> k, std::span<const float> v,
                 size_t b_count, size_t t_count, std::vector<float>& out, std::vector<float>* probs,
                 std::vector<float>* sink_probs) const {
  const size_t h_count = num_heads, kv = num_kv_heads, d = head_dim;
  const size_t group = h_count / kv;
  const float sc = score_scale();
  out.assign(b_count * h_count * t_count * d, 0.0f);
  if (probs != nullptr) probs->assign(b_count * h_count * t_count * t_count, 0.0f);
  if (sink_probs != nullptr) sink_probs->assign(b_count * h_count * t_count, 0.0f);
  std::vector<float> w(t_count), kt(d * t_count);
  for (size_t b = 0; b < b_count; ++b) {
    for (size_t h = 0; h < h_count; ++h) {
      const size_t kvh = h / group;
      const float* kb = &k[(b * kv + kvh) * t_count * d];
      const float* vb = &v[(b * kv + kvh) * t_count * d];
      // Keys transposed, so the scores of one query advance together over e
      // (each score still sums e in ascending order).
      for (size_t j = 0; j < t_count; ++j)
        for (size_t e = 0; e < d; ++e) kt[e * t_count + j] = kb[j * d + e];
      for (size_t i = 0; i < t_count; ++i) {
        const float* qi = &q[((b * h_count + h) * t_count + i) * d];
        size_t lo = 0;
        bool any = true;
        if (window) {
          if (*window == 0) {
            any = false;
          } else if (i + 1 >= *window) {
            lo = i + 1 - *window;
          }
        }
        float m = -std::numeric_limits<float>::infinity();
        if (any) {
          for (size_t j = lo; j <= i; ++j) w[j] = 0.0f;
          for (size_t e = 0; e < d; ++e) {
            const float qe = qi[e];
            const float* ke = &kt[e * t_count];
            for (size_t j = lo; j <= i; ++j) w[j] += qe * ke[j];
          }
          for (size_t j = lo; j <= i; ++j) {
            w[j] = sc * w[j];
            m = std::fmax(m, w[j]);
          }
        }
        const bool with_sink = sink.has_value();
        if (with_sink) m = std::fmax(m, (*sink)[h]);
        if (!any && !with_sink) continue;  // no key and no sink: zero output
        float z = 0.0f;
        if (any) {
          for (size_t j = lo; j <= i; ++j) {
            w[j] = std::exp(w[j] - m);
            z += w[j];
          }
        }
        float sink_e = 0.0f;
        if (with_sink) {
          sink_e = std::exp((*sink)[h] - m);
          z += sink_e;
        }
        float* o = &out[((b * h_count + h) * t_count + i) * d];
        float* prow = probs ? &(*probs)[((b * h_count + h) * t_count + i) * t_count] : nullptr;
        if (any) {
          for (size_t j = lo; j <= i; ++j) {
            const float p = w[j] / z;
            if (prow) prow[j] = p;
            for (size_t e = 0; e < d; ++e) o[e] += p * vb[j * d + e];
          }
        }
        if (with_sink && sink_probs != nullptr)
          (*sink_probs)[(b * h_count + h) * t_count + i] = sink_e / z;
      }
    }
  }
}

void Mha::sink_adamw(const OptimizerStepParams& p) {
  if (frozen) {
    if (!sink_grad.empty()) grad::clear(sink_grad);
    return;
  }
  if (!sink) return;
  if (std::isfinite(p.grad_scale)) grad::allocate(sink_grad, sink->size());
  adamw_update(*sink, sink_grad, sink_m, sink_v, p);
}

}  // namespace quorvane::backend::cpu

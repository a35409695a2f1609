#include "backend/cpu/mlp.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "backend/cpu/fatal.h"

namespace quorvane::backend::cpu {

namespace {

const float kGeluC = std::bit_cast<float>(0x3D372713u);    // 0.044715
const float kSqrt2Pi = std::bit_cast<float>(0x3F4C4229u);  // sqrt(2 / pi)
const float kGeluC3 = std::bit_cast<float>(0x3E095D4Eu);   // 3 * 0.044715

inline float gelu(float z) {
  const float t = std::tanh(kSqrt2Pi * (z + z * (z * z) * kGeluC));
  return (0.5f * z) * (t + 1.0f);
}

inline float gelu_grad(float z) {
  const float t = std::tanh(kSqrt2Pi * (z + z * (z * z) * kGeluC));
  return (t + 1.0f) * 0.5f + (z * z * kGeluC3 + 1.0f) * kSqrt2Pi * (z * 0.5f * (1.0f - t * t));
}

inline float silu(float z) { return z * sigmoid(z); }

inline float silu_grad(float z) {
  const float s = sigmoid(z);
  return s + z * s * (1.0f - s);
}

// min(g, L) with a NaN g giving L.
inline float cap(float g, float limit) { return g < limit ? g : limit; }
inline float clamp_sym(float u, float limit) { return std::clamp(u, -limit, limit); }

}  // namespace

float sigmoid(float z) { return 1.0f / (1.0f + std::exp(-z)); }

float activate(ActivationKind kind, float z) {
  switch (kind) {
    case ActivationKind::kGelu:
      return gelu(z);
    case ActivationKind::kSilu:
    case ActivationKind::kSwiglu:
      return silu(z);
    case ActivationKind::kReluSquared: {
      const float m = z > 0.0f ? z : 0.0f;
      return m * m;
    }
  }
  return 0.0f;
}

float activate_grad(ActivationKind kind, float z) {
  switch (kind) {
    case ActivationKind::kGelu:
      return gelu_grad(z);
    case ActivationKind::kSilu:
    case ActivationKind::kSwiglu:
      return silu_grad(z);
    case ActivationKind::kReluSquared:
      return z > 0.0f ? 2.0f * z : 0.0f;
  }
  return 0.0f;
}

SwigluMlp SwigluMlp::init_dim(uint64_t seed, size_t hidden, size_t ffn) {
  SwigluMlp m;
  m.gate_proj = Linear::init(seed ^ 0xaa01, hidden, ffn);
  m.up_proj = Linear::init(seed ^ 0xaa02, hidden, ffn);
  m.down_proj = Linear::init(seed ^ 0xaa03, ffn, hidden);
  return m;
}

namespace {

// act and h for gate g and up u, by the form the layer holds.
inline void swiglu_elem(const SwigluMlp& m, float g, float u, float& act, float& h) {
  if (m.gpt_oss) {
    const float gp = cap(g, m.gpt_oss->limit);
    act = gp * sigmoid(m.gpt_oss->alpha * gp);
    h = act * (clamp_sym(u, m.gpt_oss->limit) + 1.0f);
  } else if (m.clamp_limit) {
    const float gp = cap(g, *m.clamp_limit);
    act = m.gelu_gate ? gelu(gp) : silu(gp);
    h = act * clamp_sym(u, *m.clamp_limit);
  } else {
    act = m.gelu_gate ? gelu(g) : silu(g);
    h = act * u;
  }
}

std::vector<float> swiglu_hidden(const SwigluMlp& m, std::span<const float> g,
                                 std::span<const float> u, std::vector<float>* acts) {
  std::vector<float> h(g.size());
  for (size_t i = 0; i < g.size(); ++i) {
    float a = 0.0f;
    swiglu_elem(m, g[i], u[i], a, h[i]);
    if (acts != nullptr) (*acts)[i] = a;
  }
  return h;
}

}  // namespace

std::vector<float> SwigluMlp::forward_infer(
    std::span<const float> x, size_t rows,
    std::span<const std::optional<uint32_t>> adapter_ids) const {
  std::vector<float> g, u, y;
  gate_proj.forward_infer_lora_into(x, rows, adapter_ids, g);
  up_proj.forward_infer_lora_into(x, rows, adapter_ids, u);
  auto h = swiglu_hidden(*this, g, u, nullptr);
  down_proj.forward_infer_lora_into(h, rows, adapter_ids, y);
  return y;
}

std::vector<float> SwigluMlp::forward(std::span<const float> x, size_t rows) {
  auto g = gate_proj.forward(x, rows);
  auto u = up_proj.forward(x, rows);
  std::vector<float> act(g.size());
  auto h = swiglu_hidden(*this, g, u, &act);
  cached_gate = std::move(g);
  cached_act = std::move(act);
  cached_up = std::move(u);
  return down_proj.forward(h, rows);
}

std::vector<float> SwigluMlp::backward(std::span<const float> dy) {
  auto dh = down_proj.backward(dy);
  if (!cached_gate || !cached_act || !cached_up) invariant_broken(kBackwardWithoutForward);
  const std::vector<float>& g = *cached_gate;
  const std::vector<float>& act = *cached_act;
  const std::vector<float>& u = *cached_up;
  std::vector<float> dg(g.size()), du(g.size());
  for (size_t i = 0; i < g.size(); ++i) {
    if (gpt_oss) {
      const float lim = gpt_oss->limit, alpha = gpt_oss->alpha;
      const float gp = cap(g[i], lim);
      du[i] = (-lim < u[i] && u[i] < lim) ? dh[i] * act[i] : 0.0f;
      const float s = sigmoid(alpha * gp);
      dg[i] = g[i] < lim ? dh[i] * (clamp_sym(u[i], lim) + 1.0f) * (s + gp * alpha * s * (1.0f - s))
                         : 0.0f;
    } else if (clamp_limit) {
      const float lim = *clamp_limit;
      const float gp = cap(g[i], lim);
      du[i] = (-lim < u[i] && u[i] < lim) ? dh[i] * act[i] : 0.0f;
      const float ag = gelu_gate ? gelu_grad(gp) : silu_grad(gp);
      dg[i] = g[i] < lim ? dh[i] * clamp_sym(u[i], lim) * ag : 0.0f;
    } else {
      du[i] = dh[i] * act[i];
      const float ag = gelu_gate ? gelu_grad(g[i]) : silu_grad(g[i]);
      dg[i] = dh[i] * u[i] * ag;
    }
  }
  auto dx = gate_proj.backward(dg);
  auto dxu = up_proj.backward(du);
  for (size_t i = 0; i < dx.size(); ++i) dx[i] = dx[i] + dxu[i];
  return dx;
}

namespace {

std::expected<void, BackendError> check_limit(float limit) {
  if (!std::isfinite(limit) || limit < 0.0f) {
    return std::unexpected(BackendError::io(
        "swiglu clamp limit must be finite and non-negative, got " + std::to_string(limit)));
  }
  return {};
}

}  // namespace

std::expected<void, BackendError> SwigluMlp::set_clamp_limit(float limit) {
  if (auto ok = check_limit(limit); !ok) return ok;
  clamp_limit = limit;
  return {};
}

std::expected<void, BackendError> SwigluMlp::set_gpt_oss(float alpha, float limit) {
  if (auto ok = check_limit(limit); !ok) return ok;
  gpt_oss = GptOssSwiglu{alpha, limit};
  return {};
}

void SwigluMlp::enable_lora(uint64_t seed, size_t rank, float alpha) {
  const uint64_t salts[3] = {0xaa01, 0xaa02, 0xaa03};
  Linear* projs[3] = {&gate_proj, &up_proj, &down_proj};
  for (size_t i = 0; i < 3; ++i) {
    Linear& p = *projs[i];
    p.lora = LoraAdapter::init(seed ^ salts[i], p.in_dim, p.out_dim, rank, alpha);
    p.frozen = true;
  }
}

bool SwigluMlp::sgd_step(float lr, float momentum) {
  bool a = gate_proj.sgd_step(lr, momentum);
  bool b = up_proj.sgd_step(lr, momentum);
  bool c = down_proj.sgd_step(lr, momentum);
  return a && b && c;
}

Mlp Mlp::init(uint64_t seed, size_t hidden, size_t ratio, ActivationKind activation) {
  const size_t ffn = hidden * ratio;
  if (activation == ActivationKind::kSwiglu) return Mlp{SwigluMlp::init_dim(seed, hidden, ffn)};
  DenseMlp d;
  d.fc1 = Linear::init(seed ^ 0xaaaa, hidden, ffn);
  d.fc2 = Linear::init(seed ^ 0xbbbb, ffn, hidden);
  d.activation = activation;
  return Mlp{std::move(d)};
}

std::vector<float> Mlp::forward_infer(std::span<const float> x, size_t rows,
                                      std::span<const std::optional<uint32_t>> adapter_ids) const {
  if (const auto* m = std::get_if<MoeMlp>(&kind)) return m->forward_infer(x, rows);
  if (const auto* s = std::get_if<SwigluMlp>(&kind)) return s->forward_infer(x, rows, adapter_ids);
  const auto& d = std::get<DenseMlp>(kind);
  std::vector<float> z, y;
  d.fc1.forward_infer_lora_into(x, rows, adapter_ids, z);
  for (auto& e : z) e = activate(d.activation, e);
  d.fc2.forward_infer_lora_into(z, rows, adapter_ids, y);
  return y;
}

std::vector<float> Mlp::forward(std::span<const float> x, size_t rows) {
  if (auto* m = std::get_if<MoeMlp>(&kind)) return m->forward(x, rows);
  if (auto* s = std::get_if<SwigluMlp>(&kind)) return s->forward(x, rows);
  auto& d = std::get<DenseMlp>(kind);
  auto z = d.fc1.forward(x, rows);
  std::vector<float> a(z.size());
  for (size_t i = 0; i < z.size(); ++i) a[i] = activate(d.activation, z[i]);
  d.cached_pre_activation = std::move(z);
  return d.fc2.forward(a, rows);
}

std::vector<float> Mlp::backward(std::span<const float> dy) {
  if (auto* m = std::get_if<MoeMlp>(&kind)) return m->backward(dy);
  if (auto* s = std::get_if<SwigluMlp>(&kind)) return s->backward(dy);
  auto& d = std::get<DenseMlp>(kind);
  auto dh = d.fc2.backward(dy);
  if (!d.cached_pre_activation) invariant_broken(kBackwardWithoutForward);
  const std::vector<float>& z = *d.cached_pre_activation;
  for (size_t i = 0; i < z.size(); ++i) dh[i] = dh[i] * activate_grad(d.activation, z[i]);
  return d.fc1.backward(dh);
}

bool Mlp::sgd_step(float lr, float momentum) {
  if (auto* m = std::get_if<MoeMlp>(&kind)) return m->sgd_step(lr, momentum);
  if (auto* s = std::get_if<SwigluMlp>(&kind)) return s->sgd_step(lr, momentum);
  auto& d = std::get<DenseMlp>(kind);
  bool a = d.fc1.sgd_step(lr, momentum);
  bool b = d.fc2.sgd_step(lr, momentum);
  return a && b;
}

}  // namespace quorvane::backend::cpu

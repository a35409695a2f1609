// SwigluMlp, the gated feed-forward block and expert type, and the pointwise
// activations. Three forms: plain (act(g) * u), clamped (gate capped at L,
// up clamped to [-L, L]) and the GPT-OSS form (g' sigma(alpha g') times
// clamp(u) + 1). The training forward caches gate, activation and up
// outputs; the backward reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "backend/cpu/linear.h"
#include "backend/error/backend_error.h"
#include "models/kinds.h"

namespace quorvane::backend::cpu {

using models::ActivationKind;

// a(z) and a'(z) of the pointwise activations (gelu in the tanh form).
float activate(ActivationKind kind, float z);
float activate_grad(ActivationKind kind, float z);
float sigmoid(float z);

struct GptOssSwiglu {
  float alpha = 1.702f;
  float limit = 7.0f;
};

struct SwigluMlp {
  Linear gate_proj, up_proj, down_proj;
  std::optional<std::vector<float>> cached_gate, cached_act, cached_up;
  std::optional<float> clamp_limit;
  std::optional<GptOssSwiglu> gpt_oss;
  bool gelu_gate = false;

  // gate and up hidden -> ffn (salts 0xaa01, 0xaa02), down ffn -> hidden
  // (0xaa03).
  static SwigluMlp init_dim(uint64_t seed, size_t hidden, size_t ffn);

  std::vector<float> forward_infer(std::span<const float> x, size_t rows,
                                   std::span<const std::optional<uint32_t>> adapter_ids) const;
  std::vector<float> forward(std::span<const float> x, size_t rows);
  std::vector<float> backward(std::span<const float> dy);
  // Sets the clamped form, or the GPT-OSS form; a limit that is negative or
  // not finite is refused (Io) and leaves the layer as it was.
  std::expected<void, BackendError> set_clamp_limit(float limit);
  std::expected<void, BackendError> set_gpt_oss(float alpha, float limit);
  // Fresh trainable adapters on the three projections, which become frozen.
  void enable_lora(uint64_t seed, size_t rank, float alpha);
  bool sgd_step(float lr, float momentum);
};

}  // namespace quorvane::backend::cpu

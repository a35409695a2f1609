// The two smallest trainable pieces the CPU model components are assembled
// from: a bias-free dense projection with an optional LoRA adapter
// (`primitives::Linear`) and an RMS normalisation with a learned per-feature
// scale (`primitives::RmsNorm`). Unlike the layers of backend/cpu they keep
// no input caches: the caller passes the forward input again to backward.
// Both load from one shard block (prefix + ".w" / ".gamma", with any stored
// optimiser state) and write back with push_linear / push_rms.
//
//   auto q = primitives::Linear::load(block, "attn.q_a", 64, 16);   // or BackendError
//   auto y = q->forward(x, rows);
//   auto dx = q->backward(x, dy, rows);    // adds into q->grad
//   q->adamw_step(params);
//
// Numerics: single precision, separate multiply and add, sums in index order.
// Inputs shorter than rows x width stop the call (see check.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "backend/cpu/lora.h"
#include "backend/cpu/optimizer.h"
#include "backend/error/backend_error.h"
#include "backend/formats/shard_records.h"

namespace quorvane::backend::components::primitives {

using cpu::LoraAdapter;
using cpu::OptimizerStepParams;

struct Linear {
  std::vector<float> weight;  // in_dim x out_dim, entry [i][o] at i * out_dim + o
  std::vector<float> grad;    // empty until the first backward
  std::vector<float> momentum;
  std::vector<float> adam_m;
  std::vector<float> adam_v;  // AdamW second moment or Muon variance
  std::optional<LoraAdapter> lora;
  uint64_t in_dim = 0, out_dim = 0;
  bool frozen = false;

  // Zero weights of the given shape, no state (used by builders and tests).
  static Linear zeros(uint64_t in_dim, uint64_t out_dim);

  // Reads prefix + ".w" (dense f32 of in_dim * out_dim values; the stored
  // shape is not consulted) and its optimiser state.
  static std::expected<Linear, BackendError> load(const BlockParams& block, std::string_view prefix,
                                                  uint64_t in_dim, uint64_t out_dim);

  // rows x out_dim; rows of x that are exactly zero never read the weight.
  std::vector<float> forward(std::span<const float> x, uint64_t rows) const;
  // dx (rows x in_dim); adds the weight gradient unless frozen, and the
  // adapter's gradients when an adapter is present.
  std::vector<float> backward(std::span<const float> x, std::span<const float> dy, uint64_t rows);

  void adamw_step(const OptimizerStepParams& p);
  void muon_step(const OptimizerStepParams& p);
  // Momentum SGD of the base weight; true when every new value is finite.
  bool sgd_step(float lr, float momentum_coeff);
};

struct RmsNorm {
  std::vector<float> gamma;
  std::vector<float> grad, momentum, adam_m, adam_v;
  uint64_t dim = 0;
  float eps = 1e-6f;
  bool offset_one = false;  // effective scale gamma + 1
  bool frozen = false;

  // gamma ones (zeros in the offset form), so the norm starts at scale 1.
  static RmsNorm unit(uint64_t dim, float eps, bool offset_one = false);

  static std::expected<RmsNorm, BackendError> load(const BlockParams& block,
                                                   std::string_view prefix, uint64_t dim,
                                                   bool offset_one, float eps);

  std::vector<float> forward(std::span<const float> x, uint64_t rows) const;
  std::vector<float> backward(std::span<const float> x, std::span<const float> dy, uint64_t rows);
  bool sgd_step(float lr, float momentum_coeff);
  // AdamW of gamma when not frozen and the gradient has gamma's length.
  void adamw_step(const OptimizerStepParams& p);
};

// Appends prefix + ".w" [in, out] (or ".gamma" [dim]) and its non-empty
// optimiser state. The LoRA adapter is not written.
void push_linear(BlockParams& out, std::string_view prefix, const Linear& l);
void push_rms(BlockParams& out, std::string_view prefix, const RmsNorm& n);

}  // namespace quorvane::backend::components::primitives

// Linear: the dense layer y = x W + b of every CPU model path, trained with
// a hand-written backward over plain f32 buffers.
//
// Buffer conventions shared by every CPU layer:
//  - tensors are row-major f32; activations are [rows][features] with all
//    token positions flattened into rows;
//  - a dense weight is stored [in_dim][out_dim] (one row per input feature),
//    the transpose of the common [out][in] layout;
//  - each parameter owns a gradient buffer that stays empty until a backward
//    or a step needs it (grad::allocate), backward passes add into it and
//    optimiser steps read and clear it;
//  - a training forward caches what its backward needs; a backward without
//    its cache is a broken invariant (Panic "backward without forward").
//
//   auto l = Linear::init(seed, 512, 2048);
//   auto y = l.forward(x, rows);       // caches x
//   auto dx = l.backward(dy);          // adds into grad_weight / grad_bias
//   l.adamw_step(params);              // updates and clears the gradients
//
// Each output is its bias followed by x[r][j] W[j][k] added for j ascending,
// however the work is split, so results are the same at any thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "backend/cpu/lora.h"
#include "backend/cpu/optimizer.h"
#include "backend/error/backend_error.h"
#include "backend/formats/shard_records.h"

namespace quorvane::backend::cpu {

// A weight held as 2-bit block codes for inference: element n is
// mins[n / block] + scales[n / block] * code(n), the code being the 2-bit
// field at bit 2 * (n % 4) of byte n / 4.
struct TwoBitWeight {
  std::vector<uint8_t> codes;
  std::vector<float> mins;
  std::vector<float> scales;
  size_t block = 1;
  size_t len = 0;

  // The decoded f32 values in storage order.
  std::vector<float> decode() const;
};

// A weight kept as a stored quantised blob for inference: `count` values in
// [out_dim][in_dim] order, encoded under the quantisation scheme `kind`
// (the one-byte code of the block quantisers). The bytes may be a window
// onto a shared model file.
struct RawWeight {
  RawBlob blob;
  uint8_t kind = 0;
  uint32_t count = 0;
};

// Inference work (rows * out * in) above this runs on the pool.
inline constexpr size_t kLinearParallelWork = 524288;

struct Linear {
  std::vector<float> weight;  // in_dim x out_dim
  std::vector<float> bias;    // out_dim
  size_t in_dim = 0, out_dim = 0;
  bool no_bias = false;
  std::vector<float> grad_weight, grad_bias;
  std::vector<float> momentum_weight, momentum_bias;
  std::vector<float> adam_m_weight, adam_v_weight, adam_m_bias, adam_v_bias;
  std::optional<std::vector<float>> cached_input;
  std::optional<LoraAdapter> lora;
  std::optional<TwoBitWeight> two_bit;
  std::optional<RawWeight> raw_weight;
  std::unordered_map<uint32_t, LoraAdapter> adapters;
  size_t cached_rows = 0;
  bool frozen = false;

  // Weight uniform in [-s, s) with s = sqrt(2 / in_dim) * 0.5 from the seeded
  // generator, in storage order; bias zeros.
  static Linear init(uint64_t seed, size_t in_dim, size_t out_dim);

  // Makes the layer inference-only over a stored quantised weight, which then
  // takes precedence over every other weight form (`weight` is emptied).
  // Refused, leaving the layer as it was: a `kind` that is no quantisation
  // scheme, a `count` other than in_dim * out_dim, or bytes too short for
  // `count` values under `kind`.
  std::expected<void, BackendError> set_raw_weight(RawWeight raw);

  // out = x W + b for rows rows; out is resized to rows * out_dim. The weight
  // is, in this order: the raw quantised weight (dequantised and transposed
  // into a scratch matrix on every call), the 2-bit form (decoded likewise),
  // or `weight` as stored. The trainable adapter takes no part.
  void forward_infer_into(std::span<const float> x, size_t rows, std::vector<float>& out) const;
  std::vector<float> forward_infer(std::span<const float> x, size_t rows) const;

  // As forward_infer_into, then adds each row's serving adapter delta; a row
  // whose id is absent or unknown gets the base output only.
  void forward_infer_lora_into(std::span<const float> x, size_t rows,
                               std::span<const std::optional<uint32_t>> ids,
                               std::vector<float>& out) const;
  std::vector<float> forward_infer_lora(std::span<const float> x, size_t rows,
                                        std::span<const std::optional<uint32_t>> ids) const;

  // Training forward: the inference result plus the trainable adapter's
  // delta; caches the input (and the adapter's hidden product).
  std::vector<float> forward(std::span<const float> x, size_t rows);

  // Takes the input cache; returns dx (rows x in_dim) and accumulates the
  // parameter gradients (the base ones only when not frozen).
  std::vector<float> backward(std::span<const float> dy);

  void allocate_base_grads();

  void adamw_step(const OptimizerStepParams& p);
  void muon_step(const OptimizerStepParams& p);
  // Momentum SGD; true when every new velocity and value is finite.
  bool sgd_step(float lr, float momentum);

  // Converts the f32 weight to the 2-bit form (block >= 1) and releases it.
  // Does nothing when the 2-bit form exists or the weight is empty.
  void quantize_2bit(size_t block);
};

}  // namespace quorvane::backend::cpu

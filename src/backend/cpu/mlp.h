// Mlp: the position-wise feed-forward part of a block, one of a
// two-projection MLP with a pointwise activation (DenseMlp), a gated
// SwigluMlp or a mixture of experts (MoeMlp). Training forwards fill caches
// the backward reads; the projections' own input caches are taken by their
// backward.
//
//   auto mlp = Mlp::init(seed, 512, 4, models::ActivationKind::kSwiglu);
//   auto y = mlp.forward(x, rows);
//   auto dx = mlp.backward(dy);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "backend/cpu/linear.h"
#include "backend/cpu/moe.h"
#include "backend/cpu/swiglu_mlp.h"
#include "models/kinds.h"

namespace quorvane::backend::cpu {

struct DenseMlp {
  Linear fc1, fc2;
  std::optional<std::vector<float>> cached_pre_activation;
  ActivationKind activation = ActivationKind::kGelu;
};

struct Mlp {
  std::variant<DenseMlp, SwigluMlp, MoeMlp> kind;

  // ffn = hidden * ratio. kSwiglu gives SwigluMlp::init_dim(seed, ...); any
  // other kind the dense form with fc1 seeded seed ^ 0xaaaa and fc2 seed ^
  // 0xbbbb.
  static Mlp init(uint64_t seed, size_t hidden, size_t ratio, ActivationKind activation);

  std::vector<float> forward_infer(std::span<const float> x, size_t rows,
                                   std::span<const std::optional<uint32_t>> adapter_ids) const;
  std::vector<float> forward(std::span<const float> x, size_t rows);
  std::vector<float> backward(std::span<const float> dy);
  // Steps every projection, even after one reports a non-finite result.
  bool sgd_step(float lr, float momentum);
};

}  // namespace quorvane::backend::cpu

// LmHead: the last block of a CPU stage, a final normalisation and a
// projection to the vocabulary. logits_all gives raw logits for scoring;
// the two training objectives (weighted next-token cross-entropy, clipped
// importance sampling) return the loss and leave one gradient coefficient
// per row, from which backward() rebuilds the logit gradient, recomputing the
// logits a bounded group of rows at a time.
//
//   auto head = LmHead::init_profiled(seed, 512, 32000, /*rms=*/true, false, false, 1e-5f);
//   auto loss = head.forward_with_targets_weighted(x, targets, std::nullopt, b, t);
//   auto dx = head.backward();
//
// Targets come from outside: an id at or above vocab is refused with
// TokenOutOfVocab, a short target, weight, log-probability or advantage list
// with Shape, before anything is computed or cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "backend/cpu/linear.h"
#include "backend/cpu/normalization.h"
#include "backend/error/backend_error.h"

namespace quorvane::backend::cpu {

struct LmHead {
  Linear lm_head;  // hidden -> vocab
  Norm final_norm;
  std::optional<std::vector<float>> cached_normed;
  std::optional<std::vector<uint32_t>> cached_targets;
  std::optional<std::vector<float>> cached_coef;
  uint32_t objective = 0;  // 0 cross-entropy, 1 importance sampling
  float clip_eps = 0.0f;
  size_t hidden = 0, vocab = 0;
  std::optional<float> logit_softcap;
  float logit_scale = 1.0f;
  float last_loss = 0.0f;
  bool tied = false;

  // backward() recomputes the logits this many rows at a time.
  static constexpr size_t kBackwardGroupRows = 48;

  static LmHead init_profiled(uint64_t seed, size_t hidden, size_t vocab, bool rms, bool offset_one,
                              bool no_bias, float eps);

  // Raw logits (rows x vocab, no transform) with per-row serving adapters.
  std::vector<float> logits_all(std::span<const float> x, size_t batch, size_t seq,
                                std::span<const std::optional<uint32_t>> adapter_ids) const;

  // Weighted mean of lse - z_target over the rows.
  std::expected<float, BackendError> forward_with_targets_weighted(
      std::span<const float> x, std::span<const uint32_t> targets,
      std::optional<std::span<const float>> weights, size_t batch, size_t seq);

  // -(1/W) sum_r w_r min(rho_r A_r, clamp(rho_r, 1 - e, 1 + e) A_r).
  std::expected<float, BackendError> forward_importance_sampling(
      std::span<const float> x, std::span<const uint32_t> targets,
      std::span<const float> old_logprobs, std::span<const float> advantages, float clip_eps,
      std::optional<std::span<const float>> weights, size_t batch, size_t seq);

  // The gradient of the last training forward's loss: per row
  // c_r (softmax - onehot(target)) through the logit transform, then back
  // through the projection and the final norm. Takes the normalised cache.
  std::vector<float> backward();

  // z = c tanh(s l / c) with a positive cap, else s l; and dz/dl.
  float transform(float l) const;
  float transform_grad(float l) const;
};

}  // namespace quorvane::backend::cpu

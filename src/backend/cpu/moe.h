// MoeMlp: the mixture-of-experts feed-forward layer on the host. A bias-free
// router scores every expert per row (softmax, sigmoid or sqrt-softplus), a
// per-row top-k choice (optionally limited to the best expert groups) picks
// the experts, each chosen SwigluMlp runs once on all rows routed to it, and
// the weighted outputs add to the output of optional always-on shared
// experts (optionally gated per row).
//
//   auto moe = MoeMlp::init(seed, 512, 1024, /*experts=*/8, /*top_k=*/2, /*shared=*/1,
//                           RouterScoring::kSoftmax, 1.0f, /*norm_topk_prob=*/true, false);
//   auto y = moe.forward(x, rows);
//   auto dx = moe.backward(dy);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "backend/cpu/linear.h"
#include "backend/cpu/optimizer.h"
#include "backend/cpu/swiglu_mlp.h"
#include "backend/error/backend_error.h"
#include "models/kinds.h"

namespace quorvane::backend::cpu {

using models::RouterScoring;

// The experts a row goes to, best first, and their weights.
struct RowRouting {
  std::vector<uint64_t> experts;
  std::vector<float> weights;
};

struct MoeMlp {
  Linear router;                      // dim -> E, no bias
  std::optional<Linear> shared_gate;  // dim -> 1, no bias
  std::vector<SwigluMlp> experts;
  std::vector<SwigluMlp> shared;
  std::optional<std::vector<float>> router_bias;
  std::vector<float> bias_grad, bias_m, bias_v, bias_momentum;
  uint64_t top_k = 1;
  uint64_t num_expert_groups = 1, topk_groups = 1;
  float routed_scale = 1.0f;
  bool norm_topk_prob = false;
  bool logit_bias_mode = false;
  RouterScoring router_scoring = RouterScoring::kSoftmax;

  std::optional<std::vector<float>> cached_scores;  // rows x E
  std::optional<std::vector<RowRouting>> cached_routing;
  std::optional<std::vector<float>> cached_expert_out;  // rows x top_k x dim
  std::optional<std::vector<std::vector<size_t>>> cached_lists;
  std::optional<std::vector<float>> cached_shared_sum;  // rows x dim, with a gate
  std::optional<std::vector<float>> cached_gate;        // rows, with a gate
  uint64_t cached_rows = 0;

  static MoeMlp init(uint64_t seed, size_t dim, size_t intermediate, size_t num_experts,
                     uint64_t top_k, size_t shared, RouterScoring scoring, float routed_scale,
                     bool norm_topk_prob, bool with_router_bias);

  size_t dim() const { return router.in_dim; }
  size_t num_experts() const { return router.out_dim; }

  std::vector<float> scores_from_logits(std::span<const float> logits, size_t rows) const;
  RowRouting route_row(std::span<const float> scores) const;
  void add_shared_infer(std::span<const float> x, size_t rows, std::span<float> out) const;

  std::vector<float> forward_infer(std::span<const float> x, size_t rows) const;
  // Experts given per row (rows x top_k ids); refuses an id at or above E or
  // a short list.
  std::expected<std::vector<float>, BackendError> forward_infer_hash(
      std::span<const float> x, size_t rows, std::span<const uint64_t> expert_ids) const;
  std::vector<float> forward(std::span<const float> x, size_t rows);
  std::vector<float> backward(std::span<const float> grad_out);

  void adamw_step(const OptimizerStepParams& p);
  void muon_step(const OptimizerStepParams& p);
  void router_bias_adamw(const OptimizerStepParams& p);
  bool sgd_step(float lr, float momentum);
};

}  // namespace quorvane::backend::cpu

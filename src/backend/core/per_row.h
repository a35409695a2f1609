// The per-row executor: runs a serving step plan over any stage through its
// row-level serving operations. It is the default body of
// `Stage::execute_plan`. One row's failure is recorded in the output and the
// other rows go on; the executor itself fails only when a row names an
// adapter it can't honour.
//
//   out.begin();
//   if (auto r = per_row::execute(stage, plan, seam, out, false); !r) refuse(r.error());
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "backend/core/serve_plan.h"

namespace quorvane::backend {

class Stage;

namespace per_row {

// A step's input seen as hidden values (with their width) or token ids.
class Seam {
 public:
  explicit Seam(const SeamIn& seam);
  // Appends the input of `count` positions from position `start` to `buf`;
  // token ids become floats.
  void extend(std::vector<float>& buf, size_t start, size_t count) const;
  bool hidden() const { return hidden_; }
  size_t width() const { return width_; }

 private:
  std::span<const float> values_;
  std::span<const uint32_t> ids_;
  size_t width_ = 0;
  bool hidden_ = false;
};

// Runs the plan. `adapters_bound` says the caller has already bound every
// row's adapter on a device decoder.
std::expected<void, PlanError> execute(Stage& stage, const StepPlan& plan, const SeamIn& seam,
                                       SeamOut& out, bool adapters_bound);

// Turns one prefilled row's stage output into its outcome: hidden states
// (`width` the output width), or for a token plan a sampled first token
// (`width` 0, `data` the last position's logits).
void prefill_row(SeamOut& out, const StepPlan& plan,
                 std::span<const std::vector<uint32_t>> histories, size_t index, const PlanRow& row,
                 std::span<const float> data, size_t width);

// Clears the batch lists and gathers every plan row matching `op`, one input
// position each; the batch shape becomes [count, 1] (plus the width for a
// hidden input).
void collect(Scratch& s, const StepPlan& plan, RowOp op, const Seam& seam);

}  // namespace per_row
}  // namespace quorvane::backend

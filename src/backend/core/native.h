// The native path of a split serving step: one device call (`run_seam`)
// for a whole step whose input or output is hidden states, then its results
// collected into the `SeamOut` exactly as the per-row executor would fill it.
// The calling stage has bound the rows' adapters and built the decoder's
// seam rows (and the plan indices of the decode rows) in the output's native
// scratch.
//
//   if (plan.yields() == PlanYield::kTokens) r = native::sample(decoder, plan, seam, out);
//   else r = native::hand_on(decoder, width, plan, seam, out);
//   if (!r) out.fail_rows(all_rows, r.error());
//
// Unlike the per-row executor, both fail the whole step when the device call
// fails or returns output of the wrong size.
#pragma once

#include <expected>

#include "backend/core/device.h"
#include "backend/core/serve_plan.h"

namespace quorvane::backend::native {

// A token step: decode rows take the decoder's tokens, prompts that end
// take its logits and sample their first token on the host.
std::expected<void, BackendError> sample(NativeDecoder& decoder, const StepPlan& plan,
                                         const SeamIn& seam, SeamOut& out);

// A hidden step: the decoder's hidden states become the output, each row
// pointing at its positions.
std::expected<void, BackendError> hand_on(NativeDecoder& decoder, size_t width,
                                          const StepPlan& plan, const SeamIn& seam, SeamOut& out);

}  // namespace quorvane::backend::native

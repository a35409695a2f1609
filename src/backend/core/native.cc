#include "backend/core/native.h"

#include <fmt/format.h>

#include <limits>

#include "backend/core/per_row.h"

namespace quorvane::backend::native {
namespace {

// Starts the output: one empty outcome per plan row.
void start(SeamOut& out, const StepPlan& plan) {
  out.begin();
  out.outcomes.assign(plan.rows().size(), RowOutcome::none());
}

// Hands the scratch back to the output when the call ends.
struct ScratchReturn {
  SeamOut& out;
  Scratch& s;
  ~ScratchReturn() { out.native_scratch = std::move(s); }
};

}  // namespace

std::expected<void, BackendError> sample(NativeDecoder& decoder, const StepPlan& plan,
                                         const SeamIn& seam, SeamOut& out) {
  Scratch s = std::move(out.native_scratch);
  start(out, plan);
  ScratchReturn give_back{out, s};
  const auto& rows = plan.rows();
  const auto histories = seam.histories();
  const size_t n = s.decode_rows.size();

  // The plan's own lists when the decode rows' parameter indices run on.
  const size_t first = n == 0 ? 0 : rows[s.decode_rows[0]].params.value_or(0);
  bool consecutive = true;
  for (size_t k = 0; k < n; ++k) {
    const auto& p = rows[s.decode_rows[k]].params;
    consecutive = consecutive && p && *p == first + k;
  }
  consecutive = consecutive && first + n <= plan.params().size() && first + n <= histories.size() &&
                first + n <= plan.draws().size();
  std::span<const protocol::SamplingParams> params;
  std::span<const std::vector<uint32_t>> hist;
  std::span<const std::optional<float>> draws;
  if (consecutive) {
    params = plan.params().subspan(first, n);
    hist = histories.subspan(first, n);
    draws = std::span(plan.draws()).subspan(first, n);
  } else {
    s.params.clear();
    s.histories.clear();
    s.draws.clear();
    for (size_t k = 0; k < n; ++k) {
      const size_t i = rows[s.decode_rows[k]].params.value_or(0);
      s.params.push_back(i < plan.params().size() ? plan.params()[i] : protocol::SamplingParams{});
      s.histories.push_back(i < histories.size() ? histories[i] : std::vector<uint32_t>{});
      s.draws.push_back(i < plan.draws().size() ? plan.draws()[i] : std::nullopt);
    }
    params = s.params;
    hist = s.histories;
    draws = s.draws;
  }

  s.logits.clear();
  s.tokens.clear();
  auto r =
      decoder.run_seam(s.rows, seam, plan.slot_rows(),
                       SeamSink{SeamSink::Sampling{&s.logits, &s.tokens, params, hist, draws}});
  if (!r) return r;

  const size_t vocab = decoder.vocab();
  size_t prompts = 0;
  for (const PlanRow& row : rows) {
    if (row.op.kind == RowKind::kPrefill && row.op.last != 0) ++prompts;
  }
  if (s.logits.size() != prompts * vocab || s.tokens.size() != n) {
    return std::unexpected(BackendError::io(
        fmt::format("split step returned {} logits and {} tokens for {} prompts and {} decodes",
                    s.logits.size(), s.tokens.size(), prompts, n)));
  }
  size_t next_token = 0;
  size_t next_logits = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const PlanRow& row = rows[i];
    if (row.op.kind == RowKind::kDecode) {
      out.outcomes[i] = RowOutcome::tokens(out.tokens.size(), 1);
      out.tokens.push_back(s.tokens[next_token++]);
    } else if (row.op.kind == RowKind::kPrefill && row.op.last != 0) {
      per_row::prefill_row(out, plan, histories, i, row,
                           std::span<const float>(s.logits).subspan(next_logits, vocab), 0);
      next_logits += vocab;
    }
  }
  return {};
}

std::expected<void, BackendError> hand_on(NativeDecoder& decoder, size_t width,
                                          const StepPlan& plan, const SeamIn& seam, SeamOut& out) {
  Scratch s = std::move(out.native_scratch);
  start(out, plan);
  ScratchReturn give_back{out, s};
  s.hidden.clear();
  auto r = decoder.run_seam(s.rows, seam, plan.slot_rows(), SeamSink{SeamSink::Hidden{&s.hidden}});
  if (!r) return r;

  const auto& rows = plan.rows();
  size_t total = 0;
  bool saturated = false;
  for (const PlanRow& row : rows) saturated |= __builtin_add_overflow(total, row.len, &total);
  size_t expected = 0;
  saturated |= __builtin_mul_overflow(total, width, &expected);
  if (width != 0 && out.hidden.empty() && rows.size() == out.outcomes.size() && !saturated &&
      s.hidden.size() == expected) {
    std::swap(out.hidden, s.hidden);
    out.width = width;
    size_t start_pos = 0;
    for (size_t j = 0; j < rows.size(); ++j) {
      out.outcomes[j] = RowOutcome::hidden(start_pos * width, rows[j].len);
      start_pos += rows[j].len;
    }
    return {};
  }
  return std::unexpected(BackendError::io(fmt::format(
      "split step returned {} hidden values for {} rows", s.hidden.size(), rows.size())));
}

}  // namespace quorvane::backend::native

#include "backend/core/per_row.h"

#include <gtest/gtest.h>

#include <limits>

#include "backend/core/stage.h"

namespace quorvane::backend {
namespace {

using protocol::SamplingParams;
constexpr uint32_t kVocab = 6;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Logits whose argmax is (seed % kVocab).
std::vector<float> logits_for(uint32_t seed) {
  std::vector<float> v(kVocab, 0.0f);
  v[seed % kVocab] = 5.0f;
  return v;
}

// A serving stage with a fixed behaviour per row: prompts answer the
// argmax (slot row + last token), decodes (slot row + input token).
class FakeStage : public Stage {
 public:
  std::vector<std::string> calls;
  size_t hidden_width = 3;
  std::optional<size_t> decode_rows_returned;  // fewer rows than asked
  std::optional<size_t> inf_row;               // this slot row decodes an infinity

  std::optional<uint32_t> vocab_size() const override { return kVocab; }
  Result<void> restore_shard(std::span<const uint8_t>) override { return {}; }
  size_t max_infer_batch() const override { return 8; }

  Result<Tensor> infer_prefill_row(const Tensor& in, size_t row, size_t) override {
    calls.push_back("prefill_row " + std::to_string(row));
    return Tensor{
        .shape = {1, kVocab},
        .data = logits_for(static_cast<uint32_t>(row) + static_cast<uint32_t>(in.data.back())),
        .token_ids = {}};
  }
  Result<Tensor> infer_prefill_row_at(const Tensor& in, size_t row, size_t slot_rows,
                                      size_t start) override {
    calls.push_back("prefill_row_at " + std::to_string(row) + "@" + std::to_string(start));
    return infer_prefill_row(in, row, slot_rows);
  }
  Result<Tensor> infer_prefill_rows(const Tensor& in, std::span<const size_t> rows,
                                    size_t) override {
    calls.push_back("prefill_rows x" + std::to_string(rows.size()) + " len " +
                    std::to_string(in.shape[1]));
    // Hidden states: every input value plus 1.
    Tensor out;
    out.shape = in.shape;
    for (float v : in.data) out.data.push_back(v + 1.0f);
    return out;
  }
  Result<Tensor> infer_decode_rows(const Tensor& in, std::span<const size_t> rows,
                                   std::span<const size_t>, size_t) override {
    calls.push_back("decode_rows x" + std::to_string(rows.size()));
    Tensor out;
    const size_t n = decode_rows_returned.value_or(rows.size());
    out.shape = {static_cast<uint32_t>(n), kVocab};
    for (size_t k = 0; k < n; ++k) {
      auto l = logits_for(static_cast<uint32_t>(rows[k]) + static_cast<uint32_t>(in.data[k]));
      if (inf_row == rows[k]) l[1] = kInf;
      out.data.insert(out.data.end(), l.begin(), l.end());
    }
    return out;
  }
  Result<std::vector<std::vector<TokenScore>>> infer_score(
      const Tensor& in, size_t alternatives,
      std::span<const std::optional<uint32_t>> adapters) override {
    calls.push_back("score x" + std::to_string(in.shape[0]) + " alt " +
                    std::to_string(alternatives) + " adapters " + std::to_string(adapters.size()));
    std::vector<std::vector<TokenScore>> out(in.shape[0]);
    for (auto& row : out) row.resize(in.shape[1] - 1);
    return out;
  }
};

SamplingParams greedy() {
  SamplingParams p;
  p.top_p = 1.0f;
  p.repetition_penalty = 1.0f;
  return p;
}
const SamplingParams kGreedy = greedy();
const PlanSampling kG{&kGreedy, std::nullopt};

ServeCaps caps() {
  ServeCaps c;
  c.max_rows = 8;
  c.prefill_at = c.seam_prefill_at = c.scoring = true;
  return c;
}

struct Step {
  StepPlan plan;
  std::vector<uint32_t> ids;
  std::vector<float> values;
  std::vector<std::vector<uint32_t>> histories;
  SeamOut out;

  explicit Step(PlanYield y) : plan(caps(), 8, y) {}
  SeamIn tokens() {
    histories.resize(plan.params_used());
    return SeamIn{SeamIn::Tokens{ids, {}, histories}};
  }
  SeamIn hidden(size_t width) {
    histories.resize(plan.params_used());
    return SeamIn{SeamIn::Hidden{values, histories, width}};
  }
  std::expected<void, PlanError> run(Stage& s, const SeamIn& seam, bool bound = false) {
    plan.end();
    auto v = plan.validate(seam);
    EXPECT_TRUE(v) << v.error().message();
    auto r = per_row::execute(s, plan, seam, out, bound);
    if (r) {
      auto c = out.check(plan);
      EXPECT_TRUE(c) << c.error().message();
    }
    return r;
  }
};

TEST(PerRow, TokenStepMixesPromptsAndDecodes) {
  FakeStage s;
  Step st(PlanYield::kTokens);
  st.plan.push_with(2, 0, 3, RowOp::prefill(true), kG, {});   // whole prompt, samples
  st.plan.push_with(3, 0, 2, RowOp::prefill(false), {}, {});  // first chunk
  st.plan.push_with(4, 6, 2, RowOp::prefill(true), kG, {});   // last chunk at 6
  st.plan.push_with(0, 9, 1, RowOp::decode(), kG, {});
  st.plan.push_with(1, 9, 1, RowOp::decode(), kG, {});
  st.ids = {7, 8, 1, 7, 7, 5, 3, 4, 4};
  ASSERT_TRUE(st.run(s, st.tokens()));
  // (The fake's row prefill at a position answers through its plain row prefill.)
  EXPECT_EQ(s.calls,
            (std::vector<std::string>{"prefill_row 2", "prefill_row_at 3@0", "prefill_row 3",
                                      "prefill_row_at 4@6", "prefill_row 4", "decode_rows x2"}));
  using O = RowOutcome;
  EXPECT_EQ(st.out.outcomes, (std::vector<O>{O::tokens(0, 1), O::none(), O::tokens(1, 1),
                                             O::tokens(2, 1), O::tokens(3, 1)}));
  // (2 + 1) % 6, (4 + 3) % 6, (0 + 4) % 6, (1 + 4) % 6.
  EXPECT_EQ(st.out.tokens, (std::vector<uint32_t>{3, 1, 4, 5}));
}

TEST(PerRow, HiddenSeamBatchesWholePromptsOfEqualLength) {
  FakeStage s;
  Step st(PlanYield::kHidden);
  st.plan.push_with(0, 0, 4, RowOp::prefill(true), {}, {});
  st.plan.push_with(1, 0, 4, RowOp::prefill(true), {}, {});
  st.plan.push_with(2, 0, 5, RowOp::prefill(true), {}, {});
  st.plan.push_with(3, 8, 2, RowOp::prefill(true), {}, {});  // a chunk: can't run on a hidden seam
  const size_t w = 3;
  for (size_t i = 0; i < 15 * w; ++i) st.values.push_back(static_cast<float>(i));
  ASSERT_TRUE(st.plan.validate(st.hidden(w)));
  st.plan.end();
  auto seam = st.hidden(w);
  ASSERT_TRUE(per_row::execute(s, st.plan, seam, st.out, false));
  EXPECT_EQ(s.calls, (std::vector<std::string>{"prefill_rows x2 len 4", "prefill_rows x1 len 5"}));
  using O = RowOutcome;
  ASSERT_EQ(st.out.outcomes.size(), 4u);
  EXPECT_EQ(st.out.outcomes[0], O::hidden(0, 4));
  EXPECT_EQ(st.out.outcomes[1], O::hidden(12, 4));
  EXPECT_EQ(st.out.outcomes[2], O::hidden(24, 5));
  EXPECT_EQ(st.out.outcomes[3], O::error(0));
  EXPECT_EQ(st.out.errors[0].message(),
            "kernel not implemented on this backend: a prompt chunk on a hidden seam");
  EXPECT_EQ(st.out.width, 3u);
  ASSERT_EQ(st.out.hidden.size(), 13 * w);
  EXPECT_EQ(st.out.hidden[24], 24.0f + 1.0f);  // row 2's values follow rows 0 and 1
  // Row 3's chunk fed nothing to the hidden list, so the check sees its error only.
  EXPECT_TRUE(st.out.check(st.plan));
}

TEST(PerRow, ShortDecodeBatchFailsEveryRowWithOneError) {
  FakeStage s;
  s.decode_rows_returned = 2;
  Step st(PlanYield::kTokens);
  for (size_t r = 0; r < 3; ++r) st.plan.push_with(r, 4, 1, RowOp::decode(), kG, {});
  st.ids = {1, 2, 3};
  ASSERT_TRUE(st.run(s, st.tokens()));
  EXPECT_EQ(st.out.errors.size(), 1u);
  EXPECT_EQ(st.out.outcomes, std::vector<RowOutcome>(3, RowOutcome::error(0)));
  EXPECT_EQ(st.out.errors[0].message(),
            "backend i/o: infer_decode_rows_sample_tokens_checked: logits hold 12 values for 3 "
            "rows of 6");
}

TEST(PerRow, NonFiniteDecodeRowSparesItsNeighbours) {
  FakeStage s;
  s.inf_row = 1;
  Step st(PlanYield::kTokens);
  for (size_t r = 0; r < 3; ++r) st.plan.push_with(r, 4, 1, RowOp::decode(), kG, {});
  st.ids = {1, 1, 1};
  ASSERT_TRUE(st.run(s, st.tokens()));
  using O = RowOutcome;
  EXPECT_EQ(st.out.outcomes, (std::vector<O>{O::tokens(0, 1), O::non_finite(0), O::tokens(1, 1)}));
  EXPECT_EQ(st.out.tokens, (std::vector<uint32_t>{1, 3}));
}

TEST(PerRow, NonFinitePromptLogits) {
  class InfPrompt : public FakeStage {
    Result<Tensor> infer_prefill_row(const Tensor&, size_t, size_t) override {
      return Tensor{.shape = {1, 3},
                    .data = {1.0f, std::numeric_limits<float>::quiet_NaN(), 2.0f},
                    .token_ids = {}};
    }
  } s;
  Step st(PlanYield::kTokens);
  st.plan.push_with(0, 0, 2, RowOp::prefill(true), kG, {});
  st.ids = {1, 2};
  ASSERT_TRUE(st.run(s, st.tokens()));
  EXPECT_EQ(st.out.outcomes[0], RowOutcome::non_finite(1));
}

TEST(PerRow, AdaptersAreRefusedBeforeAnyStageCall) {
  FakeStage s;
  Step st(PlanYield::kTokens);
  st.plan.push_with(0, 4, 1, RowOp::decode(), kG, {});
  st.plan.push_with(1, 4, 1, RowOp::decode(), kG, {});
  st.plan.push_with(5, 4, 1, RowOp::decode(), kG, 7u);
  st.ids = {1, 1, 1};
  auto r = st.run(s, st.tokens());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PlanError::of(PlanError::Kind::kAdapterUnsupported, 5));
  EXPECT_TRUE(s.calls.empty());
  // Bound by the caller: the step runs.
  ASSERT_TRUE(per_row::execute(s, st.plan, st.tokens(), st.out, true));
  EXPECT_EQ(st.out.tokens.size(), 3u);
}

TEST(PerRow, ScoringRunsByEqualLengthAndKeepsAdapters) {
  FakeStage s;
  Step st(PlanYield::kScores);
  st.plan.push_with(0, 0, 3, RowOp::score(0), {}, 2u);
  st.plan.push_with(1, 0, 3, RowOp::score(4), {}, {});
  st.plan.push_with(2, 0, 2, RowOp::score(1), {}, {});
  st.ids = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(st.run(s, st.tokens()));
  EXPECT_EQ(s.calls,
            (std::vector<std::string>{"score x2 alt 4 adapters 2", "score x1 alt 1 adapters 1"}));
  using O = RowOutcome;
  EXPECT_EQ(st.out.outcomes, (std::vector<O>{O::scores(0, 2), O::scores(2, 2), O::scores(4, 1)}));
}

TEST(PerRow, SpeculativeRowsAreNotServedRowByRow) {
  FakeStage s;
  ServeCaps c = caps();
  c.multi_token_decode = true;
  Step st(PlanYield::kTokens);
  st.plan = StepPlan(c, 8, PlanYield::kTokens);
  st.plan.push_with(0, 4, 1, RowOp::decode(), kG, {});
  st.plan.push_with(1, 4, 1, RowOp::speculative(), kG, {});
  st.ids = {1, 1};
  ASSERT_TRUE(per_row::execute(s, st.plan, st.tokens(), st.out, false));
  EXPECT_EQ(st.out.outcomes[0], RowOutcome::tokens(0, 1));
  EXPECT_EQ(st.out.outcomes[1], RowOutcome::error(0));
  EXPECT_EQ(st.out.errors[0].message(),
            "kernel not implemented on this backend: infer_decode_rows_speculative");
}

TEST(PerRow, ShuffledParamIndicesGiveTheSameTokens) {
  // Rows pushed so that the decode rows' parameters are 2, 3, 4 (consecutive)
  // or 2, 4, 3 (gathered); sampling is warm, so the draws matter.
  SamplingParams warm = greedy();
  warm.temperature = 1.0f;
  auto run = [&](std::array<size_t, 3> order) {
    FakeStage s;
    Step st(PlanYield::kTokens);
    st.plan.push_with(6, 0, 1, RowOp::prefill(true), kG, {});
    st.plan.push_with(7, 0, 1, RowOp::prefill(true), kG, {});
    std::array<float, 3> draws = {0.1f, 0.5f, 0.9f};
    std::array<SamplingParams, 3> ps;
    for (size_t k = 0; k < 3; ++k) ps[k] = warm;
    // Push the prompts' and decodes' rows so decode row k gets draw order[k].
    std::vector<std::pair<size_t, size_t>> decode;  // (slot row, draw index)
    for (size_t k = 0; k < 3; ++k) decode.emplace_back(k, order[k]);
    // Parameters are indexed in push order; a later-pushed prompt between
    // decodes breaks the run.
    if (order == std::array<size_t, 3>{0, 1, 2}) {
      for (auto [row, d] : decode) {
        st.plan.push_with(row, 4, 1, RowOp::decode(), PlanSampling{&ps[d], draws[d]}, {});
      }
      st.ids = {1, 2, 1, 1, 1};
    } else {
      st.plan.push_with(0, 4, 1, RowOp::decode(), PlanSampling{&ps[0], draws[0]}, {});
      st.plan.push_with(5, 0, 1, RowOp::prefill(true), kG, {});
      st.plan.push_with(1, 4, 1, RowOp::decode(), PlanSampling{&ps[1], draws[1]}, {});
      st.plan.push_with(2, 4, 1, RowOp::decode(), PlanSampling{&ps[2], draws[2]}, {});
      st.ids = {1, 2, 1, 3, 1, 1};
    }
    EXPECT_TRUE(st.run(s, st.tokens()));
    std::vector<uint32_t> decoded;
    for (size_t i = 0; i < st.plan.rows().size(); ++i) {
      if (st.plan.rows()[i].op.kind == RowKind::kDecode) {
        decoded.push_back(st.out.tokens[st.out.outcomes[i].a]);
      }
    }
    return decoded;
  };
  EXPECT_EQ(run({0, 1, 2}), run({0, 2, 1}));
}

}  // namespace
}  // namespace quorvane::backend

#include "backend/core/serve_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "backend/core/media_embeds.h"

namespace quorvane::backend {
namespace {

using protocol::SamplingParams;

SamplingParams greedy() {
  SamplingParams p;
  p.temperature = 0.0f;
  p.top_p = 1.0f;
  p.repetition_penalty = 1.0f;
  return p;
}
SamplingParams warm() {
  SamplingParams p = greedy();
  p.temperature = 0.7f;
  return p;
}

const SamplingParams kGreedy = greedy();
const SamplingParams kWarm = warm();
const PlanSampling kG{&kGreedy, std::nullopt};
const PlanSampling kW{&kWarm, 0.5f};

ServeCaps all_caps() {
  ServeCaps c;
  c.max_rows = 8;
  c.prefill_at = c.seam_prefill_at = c.media_splice = c.media_prefill_at = c.scoring = true;
  return c;
}

// One step's input: token ids (or hidden values of `width`), media items
// and histories. Negative counts mean "as many as the plan needs".
struct SeamSpec {
  long ids = -1;
  size_t width = 0;  // non-zero: a hidden seam
  bool hidden = false;
  long values = -1;
  size_t media = 0;
  long histories = -1;
};

struct Fixture {
  std::vector<uint32_t> ids;
  std::vector<float> values;
  std::vector<std::vector<uint32_t>> histories;
  std::vector<MediaEmbeds> media_store;
  std::vector<const MediaEmbeds*> media;
  SeamIn seam;

  Fixture(const StepPlan& plan, const SeamSpec& s) {
    size_t total = 0;
    for (const auto& r : plan.rows()) total += r.len;
    histories.resize(s.histories < 0 ? plan.params_used() : static_cast<size_t>(s.histories));
    for (size_t i = 0; i < s.media; ++i) {
      media_store.push_back(*MediaEmbeds::from_host(2, {0}, {1.0f, 2.0f}));
    }
    for (const auto& m : media_store) media.push_back(&m);
    if (s.hidden) {
      values.resize(s.values < 0 ? total * s.width : static_cast<size_t>(s.values));
      seam.value = SeamIn::Hidden{values, histories, s.width};
    } else {
      ids.resize(s.ids < 0 ? total : static_cast<size_t>(s.ids));
      seam.value = SeamIn::Tokens{ids, media, histories};
    }
  }
};

struct ErrorCase {
  const char* name;
  PlanYield yields;
  std::function<void(StepPlan&)> push;
  SeamSpec seam;
  PlanError::Kind kind;
  const char* message;
  ServeCaps caps = all_caps();
  size_t slot_rows = 4;
};

// Every refusal of StepPlan::validate, in variant order.
TEST(StepPlan, ValidationRefusals) {
  using K = PlanError::Kind;
  ServeCaps bare;
  bare.max_rows = 8;
  ServeCaps no_seam = all_caps();
  no_seam.seam_prefill_at = false;
  ServeCaps multi = all_caps();
  multi.multi_token_decode = true;
  multi.max_rows = 1;
  const std::vector<ErrorCase> cases = {
      {"not closed",
       PlanYield::kTokens,
       [](StepPlan& p) {
         p.push_with(0, 5, 1, RowOp::decode(), kG, {});
         p.push_with(1, 5, 1, RowOp::decode(), kG, {});
         p.end();
         p.begin_step(4, PlanYield::kTokens);
         p.push_with(0, 6, 1, RowOp::decode(), kG, {});
       },
       {},
       K::kNotClosed,
       "plan not closed with end(): its sampling params and rows disagree"},
      {"too many rows",
       PlanYield::kHidden,
       [](StepPlan& p) {
         for (size_t r = 0; r < 3; ++r) p.push_with(r, 0, 1, RowOp::prefill(true), {}, {});
       },
       {},
       K::kTooManyRows,
       "plan has 3 rows for a 2-row slot",
       all_caps(),
       2},
      {"duplicate before per-row checks",
       PlanYield::kHidden,
       [](StepPlan& p) {
         p.push_with(1, 0, 0, RowOp::prefill(true), {}, {});
         p.push_with(1, 0, 1, RowOp::prefill(true), {}, {});
         p.push_with(2, 0, 1, RowOp::prefill(true), {}, {});
         p.push_with(2, 0, 1, RowOp::prefill(true), {}, {});
       },
       {},
       K::kDuplicate,
       "row 1 appears twice in one step",
       all_caps(),
       6},
      {"outside slot",
       PlanYield::kHidden,
       [](StepPlan& p) { p.push_with(4, 0, 1, RowOp::prefill(true), {}, {}); },
       {},
       K::kOutsideSlot,
       "row 4 is outside the 4-row slot"},
      {"no tokens",
       PlanYield::kHidden,
       [](StepPlan& p) { p.push_with(2, 0, 0, RowOp::prefill(true), {}, {}); },
       {},
       K::kNoTokens,
       "row 2 queries no tokens"},
      {"chunk at 8 without prefill_at",
       PlanYield::kHidden,
       [](StepPlan& p) { p.push_with(0, 8, 3, RowOp::prefill(true), {}, {}); },
       {},
       K::kNoSeamPrefillAt,
       "row 0 prefills a split chunk at 8 on a stage without seam_prefill_at",
       bare},
      {"first chunk not ending, token seam",
       PlanYield::kTokens,
       [](StepPlan& p) { p.push_with(1, 0, 3, RowOp::prefill(false), {}, {}); },
       {},
       K::kNoPrefillAt,
       "row 1 prefills at 0 or in chunks on a stage without prefill_at",
       bare},
      {"split chunk on hidden output",
       PlanYield::kHidden,
       [](StepPlan& p) { p.push_with(1, 0, 3, RowOp::prefill(false), {}, {}); },
       {},
       K::kNoSeamPrefillAt,
       "row 1 prefills a split chunk at 0 on a stage without seam_prefill_at",
       no_seam},
      {"samples mid prompt",
       PlanYield::kTokens,
       [](StepPlan& p) { p.push_with(3, 0, 3, RowOp::prefill(false), kG, {}); },
       {},
       K::kSamplesMidPrompt,
       "row 3 samples a chunk that does not end its prompt"},
      {"media chunk without media_prefill_at",
       PlanYield::kTokens,
       [](StepPlan& p) { p.push_with(0, 4, 2, RowOp::media(0, true), kG, {}); },
       {.media = 1},
       K::kNoMediaPrefillAt,
       "row 0 splices media into a chunk on a stage without media_prefill_at",
       bare},
      {"missing media",
       PlanYield::kTokens,
       [](StepPlan& p) { p.push_with(0, 0, 2, RowOp::media(1, true), kG, {}); },
       {.media = 1},
       K::kMissingMedia,
       "row 0 names media the seam does not carry"},
      {"decode of two",
       PlanYield::kTokens,
       [](StepPlan& p) { p.push_with(2, 7, 2, RowOp::decode(), kG, {}); },
       {},
       K::kDecodeLen,
       "row 2 decodes 2 tokens; a decode feeds one"},
      {"decode without params",
       PlanYield::kTokens,
       [](StepPlan& p) { p.push_with(2, 7, 1, RowOp::decode(), {}, {}); },
       {},
       K::kDecodeWithoutParams,
       "row 2 decodes without sampling params"},
      {"greedy with a draw",
       PlanYield::kTokens,
       [](StepPlan& p) {
         p.push_with(0, 7, 1, RowOp::decode(), kW, {});
         p.push_with(1, 7, 1, RowOp::decode(), PlanSampling{&kGreedy, 0.25f}, {});
       },
       {},
       K::kDrawMismatch,
       "sampled row 1 has a draw that does not match its params"},
      {"warm without a draw",
       PlanYield::kTokens,
       [](StepPlan& p) {
         p.push_with(0, 7, 1, RowOp::decode(), PlanSampling{&kWarm, {}}, {});
       },
       {},
       K::kDrawMismatch,
       "sampled row 0 has a draw that does not match its params"},
      {"speculation without multi-token decode",
       PlanYield::kTokens,
       [](StepPlan& p) { p.push_with(0, 7, 1, RowOp::speculative(), kG, {}); },
       {},
       K::kNoMultiTokenDecode,
       "row 0 speculates on a stage without multi-token decode"},
      {"warm speculation",
       PlanYield::kTokens,
       [](StepPlan& p) { p.push_with(0, 7, 1, RowOp::speculative(), kW, {}); },
       {},
       K::kSpeculativeNotGreedy,
       "row 0 speculates with non-greedy sampling",
       multi},
      {"scoring undeclared",
       PlanYield::kScores,
       [](StepPlan& p) { p.push_with(1, 0, 4, RowOp::score(3), {}, {}); },
       {},
       K::kNoScoring,
       "row 1 scores on a stage that does not declare scoring",
       bare},
      {"score of one token",
       PlanYield::kScores,
       [](StepPlan& p) { p.push_with(1, 0, 1, RowOp::score(0), {}, {}); },
       {},
       K::kScoreTooShort,
       "row 1 scores 1 tokens; scoring needs at least two"},
      {"score row in a token plan",
       PlanYield::kTokens,
       [](StepPlan& p) { p.push_with(1, 0, 4, RowOp::score(0), {}, {}); },
       {},
       K::kScoringMixed,
       "a scoring plan holds only scoring rows, and no other plan holds one"},
      {"decode in a scoring plan",
       PlanYield::kScores,
       [](StepPlan& p) { p.push_with(1, 3, 1, RowOp::decode(), kG, {}); },
       {},
       K::kScoringMixed,
       "a scoring plan holds only scoring rows, and no other plan holds one"},
      {"token seam too short",
       PlanYield::kTokens,
       [](StepPlan& p) { p.push_with(0, 0, 5, RowOp::prefill(true), kG, {}); },
       {.ids = 4},
       K::kSeamValues,
       "the seam carries 4 input values for 5"},
      {"hidden seam values",
       PlanYield::kHidden,
       [](StepPlan& p) { p.push_with(0, 0, 3, RowOp::prefill(true), {}, {}); },
       {.width = 4, .hidden = true, .values = 11},
       K::kSeamValues,
       "the seam carries 11 input values for 12"},
      {"hidden seam without width",
       PlanYield::kHidden,
       [](StepPlan& p) { p.push_with(0, 0, 3, RowOp::prefill(true), {}, {}); },
       {.width = 0, .hidden = true},
       K::kSeamNoWidth,
       "the hidden seam has no width"},
      {"sampling on a hidden yield",
       PlanYield::kHidden,
       [](StepPlan& p) { p.push_with(3, 4, 1, RowOp::decode(), kG, {}); },
       {},
       K::kTokensFromHidden,
       "row 3 wants tokens from a plan that hands on hidden states"},
      {"speculation without params on a hidden yield",
       PlanYield::kHidden,
       [](StepPlan& p) { p.push_with(3, 4, 1, RowOp::speculative(), {}, {}); },
       {},
       K::kTokensFromHidden,
       "row 3 wants tokens from a plan that hands on hidden states"},
      {"speculation on a hidden seam",
       PlanYield::kTokens,
       [](StepPlan& p) { p.push_with(0, 4, 1, RowOp::speculative(), kG, {}); },
       {.width = 2, .hidden = true},
       K::kNotServed,
       "row 0: speculation on a hidden seam is not served yet",
       multi},
      {"scoring on a hidden seam",
       PlanYield::kScores,
       [](StepPlan& p) { p.push_with(0, 0, 3, RowOp::score(0), {}, {}); },
       {.width = 2, .hidden = true},
       K::kNotServed,
       "row 0: scoring on a hidden seam is not served yet"},
      {"scoring from a later position",
       PlanYield::kScores,
       [](StepPlan& p) { p.push_with(0, 2, 3, RowOp::score(0), {}, {}); },
       {},
       K::kNotServed,
       "row 0: scoring from a non-zero position is not served yet"},
      {"scoring row that samples",
       PlanYield::kScores,
       [](StepPlan& p) { p.push_with(0, 0, 3, RowOp::score(0), kG, {}); },
       {},
       K::kNotServed,
       "row 0: a scoring row that samples is not served yet"},
      {"missing histories",
       PlanYield::kTokens,
       [](StepPlan& p) {
         p.push_with(0, 4, 1, RowOp::decode(), kG, {});
         p.push_with(1, 4, 1, RowOp::decode(), kG, {});
       },
       {.histories = 1},
       K::kHistories,
       "the seam carries 1 histories for 2 sampled rows"},
      {"one plain decode among speculative rows needs histories",
       PlanYield::kTokens,
       [](StepPlan& p) { p.push_with(0, 4, 1, RowOp::decode(), kG, {}); },
       {.histories = 0},
       K::kHistories,
       "the seam carries 0 histories for 1 sampled rows"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    StepPlan plan(c.caps, c.slot_rows, c.yields);
    c.push(plan);
    if (c.kind != PlanError::Kind::kNotClosed) plan.end();
    Fixture f(plan, c.seam);
    auto r = plan.validate(f.seam);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(PlanError, RemainingTexts) {
  using K = PlanError::Kind;
  EXPECT_EQ(PlanError::contract("one outcome per plan row").message(),
            "step output breaks the contract: one outcome per plan row");
  EXPECT_EQ(PlanError::of(K::kAdapterUnsupported, 3).message(),
            "row 3 names an adapter this stage cannot generate with");
  EXPECT_EQ(PlanError::adapter_bind(2, AdapterBind{AdapterBind::NotLoaded{7}}).message(),
            "row 2: adapter 7 is not loaded on this stage");
  EXPECT_EQ(
      PlanError::adapter_bind(0, AdapterBind{AdapterBind::Conflict{1, std::nullopt}}).message(),
      "row 0: the slot is bound to adapter Some(1); the row names None");
}

TEST(StepPlan, PassingPlans) {
  struct Ok {
    const char* name;
    PlanYield yields;
    std::function<void(StepPlan&)> push;
    SeamSpec seam;
    ServeCaps caps;
  };
  ServeCaps bare;
  bare.max_rows = 8;
  ServeCaps multi = all_caps();
  multi.multi_token_decode = true;
  multi.max_rows = 1;
  const std::vector<Ok> cases = {
      {"whole prompt on a stage without prefill_at",
       PlanYield::kTokens,
       [](StepPlan& p) { p.push_with(0, 0, 5, RowOp::prefill(true), kG, {}); },
       {},
       bare},
      {"only speculative rows need no histories",
       PlanYield::kTokens,
       [](StepPlan& p) { p.push_with(0, 4, 1, RowOp::speculative(), kG, {}); },
       {.histories = 0},
       multi},
      {"prompt, media and decode share a step",
       PlanYield::kTokens,
       [](StepPlan& p) {
         p.push_with(0, 0, 4, RowOp::prefill(false), {}, {});
         p.push_with(1, 0, 3, RowOp::media(0, true), kW, {});
         p.push_with(2, 9, 1, RowOp::decode(), kG, {});
       },
       {.media = 1},
       all_caps()},
      {"hidden decode without params",
       PlanYield::kHidden,
       [](StepPlan& p) { p.push_with(2, 9, 1, RowOp::decode(), {}, {}); },
       {.width = 3, .hidden = true},
       all_caps()},
      {"empty plan", PlanYield::kTokens, [](StepPlan&) {}, {}, bare},
  };
  for (const Ok& c : cases) {
    SCOPED_TRACE(c.name);
    StepPlan plan(c.caps, 4, c.yields);
    c.push(plan);
    plan.end();
    Fixture f(plan, c.seam);
    auto r = plan.validate(f.seam);
    EXPECT_TRUE(r.has_value()) << r.error().message();
  }
}

TEST(StepPlan, ReusesParamsAcrossSteps) {
  StepPlan plan(all_caps(), 130, PlanYield::kTokens);
  for (size_t r : {0u, 1u, 129u}) plan.push_with(r, 3, 1, RowOp::decode(), kW, {});
  plan.end();
  EXPECT_EQ(plan.params_rewrites(), 3u);
  // Same parameters again: no copy. A shorter step must be closed.
  plan.begin_step(130, PlanYield::kTokens);
  plan.push_with(129, 4, 1, RowOp::decode(), kW, {});
  EXPECT_EQ(plan.params_rewrites(), 3u);
  EXPECT_EQ(plan.params_held(), 3u);
  std::vector<uint32_t> ids{1};
  std::vector<std::vector<uint32_t>> hist(1);
  SeamIn seam{SeamIn::Tokens{ids, {}, hist}};
  EXPECT_EQ(plan.validate(seam).error().kind, PlanError::Kind::kNotClosed);
  plan.end();
  EXPECT_TRUE(plan.validate(seam).has_value());
  EXPECT_FALSE(plan.duplicate());  // rows 0, 1 and 129 were unmarked
  // Changed parameters are copied; a NaN never compares equal.
  SamplingParams nan = kWarm;
  nan.top_p = std::numeric_limits<float>::quiet_NaN();
  for (int step = 0; step < 3; ++step) {
    plan.begin_step(130, PlanYield::kTokens);
    plan.push_with(0, 4, 1, RowOp::decode(), PlanSampling{&nan, 0.5f}, {});
    plan.end();
  }
  EXPECT_EQ(plan.params_rewrites(), 6u);
  // A different slot size starts a new plan.
  plan.begin_step(8, PlanYield::kTokens);
  EXPECT_EQ(plan.params_rewrites(), 0u);
  EXPECT_EQ(plan.params_held(), 0u);
}

TEST(StepPlan, DuplicateKeepsTheFirstAndIgnoresRowsOutsideTheSlot) {
  StepPlan plan(all_caps(), 8, PlanYield::kHidden);
  plan.push_with(8, 0, 1, RowOp::prefill(true), {}, {});
  plan.push_with(8, 0, 1, RowOp::prefill(true), {}, {});
  EXPECT_FALSE(plan.duplicate());
  plan.push_with(5, 0, 1, RowOp::prefill(true), {}, {});
  plan.push_with(5, 0, 1, RowOp::prefill(true), {}, {});
  plan.push_with(6, 0, 1, RowOp::prefill(true), {}, {});
  plan.push_with(6, 0, 1, RowOp::prefill(true), {}, {});
  EXPECT_EQ(plan.duplicate(), 5u);
}

TEST(ServeCaps, Validity) {
  struct C {
    std::function<void(ServeCaps&)> set;
    const char* message;
  };
  const C cases[] = {
      {[](ServeCaps& c) { c.max_rows = 0; }, "serve caps declare zero rows"},
      {[](ServeCaps& c) { c.prefix_retention = true; },
       "serve caps declare prefix retention without prefill_at"},
      {[](ServeCaps& c) { c.prefix_checkpoint = true; },
       "serve caps declare a prefix checkpoint without prefill_at"},
      {[](ServeCaps& c) {
         c.multi_token_decode = true;
         c.max_rows = 2;
       },
       "serve caps declare multi-token decode with more than one row"},
      {[](ServeCaps& c) {
         c.media_prefill_at = true;
         c.prefill_at = true;
       },
       "serve caps declare media chunks without media_splice and prefill_at"},
  };
  for (const C& c : cases) {
    ServeCaps caps;
    c.set(caps);
    ASSERT_FALSE(caps.validate());
    EXPECT_EQ(message(caps.validate().error()), c.message);
  }
  EXPECT_TRUE(all_caps().validate());
}

// ---- SeamOut::check ----

struct CheckCase {
  const char* name;
  PlanYield yields;
  std::function<void(StepPlan&)> push;
  std::function<void(SeamOut&)> fill;
  const char* breach;  // nullptr: passes
};

TEST(SeamOut, ContractChecks) {
  auto decode2 = [](StepPlan& p) {
    p.push_with(0, 3, 1, RowOp::decode(), kG, {});
    p.push_with(1, 3, 1, RowOp::decode(), kG, {});
  };
  auto tokens2 = [](SeamOut& o) {
    o.tokens = {5, 6};
    o.outcomes = {RowOutcome::tokens(0, 1), RowOutcome::tokens(1, 1)};
  };
  auto hidden = [](StepPlan& p) { p.push_with(0, 0, 3, RowOp::prefill(true), {}, {}); };
  auto score = [](StepPlan& p) { p.push_with(0, 0, 3, RowOp::score(0), {}, {}); };
  const std::vector<CheckCase> cases = {
      {"tokens pass", PlanYield::kTokens, decode2, tokens2, nullptr},
      {"one outcome per row", PlanYield::kTokens, decode2,
       [](SeamOut& o) { o.outcomes = {RowOutcome::none()}; }, "one outcome per plan row"},
      {"mixed widths", PlanYield::kTokens, decode2,
       [&](SeamOut& o) {
         tokens2(o);
         o.mixed_widths = true;
       },
       "hidden rows of different widths"},
      {"error index", PlanYield::kTokens, decode2,
       [](SeamOut& o) {
         o.errors.push_back(BackendError::io("x"));
         o.outcomes = {RowOutcome::error(0), RowOutcome::error(1)};
       },
       "error index out of bounds"},
      {"non-finite passes", PlanYield::kTokens, decode2,
       [](SeamOut& o) {
         o.outcomes = {RowOutcome::non_finite(2), RowOutcome::non_finite(0)};
       },
       nullptr},
      {"no token for a sampled row", PlanYield::kTokens, decode2,
       [](SeamOut& o) {
         o.outcomes = {RowOutcome::none(), RowOutcome::none()};
       },
       "no token for a sampled row"},
      {"tokens for a row that samples none", PlanYield::kTokens,
       [](StepPlan& p) { p.push_with(0, 0, 2, RowOp::prefill(false), {}, {}); },
       [](SeamOut& o) {
         o.tokens = {1};
         o.outcomes = {RowOutcome::tokens(0, 1)};
       },
       "tokens for a row that samples none"},
      {"token range", PlanYield::kTokens, decode2,
       [](SeamOut& o) {
         o.tokens = {5};
         o.outcomes = {RowOutcome::tokens(0, 1), RowOutcome::tokens(1, 1)};
       },
       "token range out of bounds"},
      {"zero tokens", PlanYield::kTokens, decode2,
       [](SeamOut& o) {
         o.tokens = {5, 6};
         o.outcomes = {RowOutcome::tokens(0, 0), RowOutcome::tokens(1, 1)};
       },
       "token range out of bounds"},
      {"two tokens for a decode", PlanYield::kTokens, decode2,
       [](SeamOut& o) {
         o.tokens = {5, 6, 7};
         o.outcomes = {RowOutcome::tokens(0, 2), RowOutcome::tokens(2, 1)};
       },
       "one token per non-speculative row"},
      {"three tokens for a speculative row", PlanYield::kTokens,
       [](StepPlan& p) { p.push_with(0, 3, 1, RowOp::speculative(), kG, {}); },
       [](SeamOut& o) {
         o.tokens = {5, 6, 7};
         o.outcomes = {RowOutcome::tokens(0, 3)};
       },
       nullptr},
      {"hidden in a token plan", PlanYield::kTokens, decode2,
       [](SeamOut& o) {
         o.outcomes = {RowOutcome::hidden(0, 1), RowOutcome::tokens(0, 1)};
       },
       "hidden states from a plan that yields tokens"},
      {"scores in a token plan", PlanYield::kTokens, decode2,
       [](SeamOut& o) {
         o.outcomes = {RowOutcome::scores(0, 1), RowOutcome::tokens(0, 1)};
       },
       "scores from a plan that does not score"},
      {"hidden passes", PlanYield::kHidden, hidden,
       [](SeamOut& o) {
         o.hidden.assign(12, 0.0f);
         o.width = 4;
         o.outcomes = {RowOutcome::hidden(0, 3)};
       },
       nullptr},
      {"no hidden states", PlanYield::kHidden, hidden,
       [](SeamOut& o) { o.outcomes = {RowOutcome::none()}; }, "no hidden states for a row"},
      {"hidden positions", PlanYield::kHidden, hidden,
       [](SeamOut& o) {
         o.hidden.assign(12, 0.0f);
         o.width = 4;
         o.outcomes = {RowOutcome::hidden(0, 2)};
       },
       "hidden states for every query position"},
      {"hidden range", PlanYield::kHidden, hidden,
       [](SeamOut& o) {
         o.hidden.assign(11, 0.0f);
         o.width = 4;
         o.outcomes = {RowOutcome::hidden(0, 3)};
       },
       "hidden range out of bounds"},
      {"scores in a hidden plan", PlanYield::kHidden, hidden,
       [](SeamOut& o) { o.outcomes = {RowOutcome::scores(0, 2)}; },
       "scores from a plan that does not score"},
      {"scores pass", PlanYield::kScores, score,
       [](SeamOut& o) {
         o.scores.resize(2);
         o.outcomes = {RowOutcome::scores(0, 2)};
       },
       nullptr},
      {"no scores", PlanYield::kScores, score,
       [](SeamOut& o) { o.outcomes = {RowOutcome::tokens(0, 1)}; }, "no scores for a row"},
      {"score count", PlanYield::kScores, score,
       [](SeamOut& o) {
         o.scores.resize(3);
         o.outcomes = {RowOutcome::scores(0, 3)};
       },
       "a score for every scored position"},
      {"score range", PlanYield::kScores, score,
       [](SeamOut& o) {
         o.scores.resize(1);
         o.outcomes = {RowOutcome::scores(0, 2)};
       },
       "score range out of bounds"},
      {"empty plan, empty output", PlanYield::kTokens, [](StepPlan&) {}, [](SeamOut&) {}, nullptr},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    StepPlan plan(all_caps(), 4, c.yields);
    c.push(plan);
    plan.end();
    SeamOut out;
    c.fill(out);
    auto r = out.check(plan);
    if (c.breach == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), std::string("step output breaks the contract: ") + c.breach);
    }
  }
}

TEST(SeamOut, BeginKeepsScratchAndSetScoresAppends) {
  SeamOut out;
  out.per_row_scratch.input.reserve(64);
  out.tokens = {1, 2};
  out.width = 4;
  out.mixed_widths = true;
  out.begin();
  EXPECT_TRUE(out.tokens.empty());
  EXPECT_EQ(out.width, 0u);
  EXPECT_FALSE(out.mixed_widths);
  EXPECT_GE(out.per_row_scratch.input.capacity(), 64u);
  out.outcomes.assign(2, RowOutcome::none());
  std::vector<TokenScore> a(2), b(3);
  out.set_scores(1, a);
  out.set_scores(0, b);
  EXPECT_EQ(out.outcomes[1], RowOutcome::scores(0, 2));
  EXPECT_EQ(out.outcomes[0], RowOutcome::scores(2, 3));
}

}  // namespace
}  // namespace quorvane::backend

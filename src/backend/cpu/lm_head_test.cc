#include "backend/cpu/lm_head.h"

#include <gtest/gtest.h>

#include <cmath>

#include "backend/cpu/fixture_test_util.h"
#include "backend/cpu/rng.h"
#include "base/panic.h"

namespace quorvane::backend::cpu {
namespace {

using testing::close;

TEST(LmHead, LossAndGradientsMatchTorch) {
  auto cases = testing::fixtures_of("lm_head");
  ASSERT_EQ(cases.size(), 3u);
  for (const auto* f : cases) {
    SCOPED_TRACE(f->name);
    const size_t rows = f->u("rows"), hidden = f->u("hidden"), vocab = f->u("vocab");
    auto head = LmHead::init_profiled(1, hidden, vocab, true, false, false, 1e-5f);
    std::get<RmsNorm>(head.final_norm.kind).gamma = f->f32("gamma");
    head.lm_head.weight = f->f32("w");
    head.lm_head.bias = f->f32("b");
    const float cap = f->params.at("softcap").get<float>();
    if (cap > 0) head.logit_softcap = cap;
    head.logit_scale = f->params.at("scale").get<float>();
    std::vector<uint32_t> targets;
    for (double t : f->f64("targets")) targets.push_back(static_cast<uint32_t>(t));
    auto x = f->f32("x");
    auto weights = f->f32("weights");
    std::optional<std::span<const float>> w;
    if (f->params.at("weighted").get<bool>()) w = weights;
    std::expected<float, BackendError> loss;
    if (f->params.at("objective").get<std::string>() == "ce") {
      loss = head.forward_with_targets_weighted(x, targets, w, 1, rows);
    } else {
      loss = head.forward_importance_sampling(x, targets, f->f32("old"), f->f32("adv"),
                                              f->params.at("clip").get<float>(), w, 1, rows);
    }
    ASSERT_TRUE(loss.has_value());
    EXPECT_NEAR(*loss, f->f64("loss")[0], 1e-5);
    EXPECT_TRUE(close(head.backward(), f->f64("dx")));
    EXPECT_TRUE(close(head.lm_head.grad_weight, f->f64("dw")));
    EXPECT_TRUE(close(head.lm_head.grad_bias, f->f64("db")));
    EXPECT_TRUE(close(std::get<RmsNorm>(head.final_norm.kind).grad_gamma, f->f64("dgamma")));
    EXPECT_THROW(head.backward(), Panic);
  }
}

LmHead uniform_head(size_t vocab) {
  auto head = LmHead::init_profiled(1, 2, vocab, true, false, false, 1e-5f);
  for (auto& w : head.lm_head.weight) w = 0.0f;
  return head;
}

TEST(LmHead, UniformLogitsAndWeights) {
  auto head = uniform_head(4);
  std::vector<float> x{1, 2, 3, 4};
  std::vector<uint32_t> t{0, 3};
  auto loss = head.forward_with_targets_weighted(x, t, std::nullopt, 1, 2);
  ASSERT_TRUE(loss.has_value());
  EXPECT_FLOAT_EQ(*loss, std::log(4.0f));
  EXPECT_FALSE(head.cached_coef.has_value());
  std::vector<float> w{1, 3};
  ASSERT_TRUE(head.forward_with_targets_weighted(x, t, std::span<const float>(w), 1, 2));
  EXPECT_EQ(*head.cached_coef, (std::vector<float>{0.25f, 0.75f}));
  std::vector<float> zero{0, 0};
  auto z = head.forward_with_targets_weighted(x, t, std::span<const float>(zero), 1, 2);
  EXPECT_EQ(*z, 0.0f);
  EXPECT_EQ(*head.cached_coef, (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(*head.forward_with_targets_weighted(x, t, std::nullopt, 0, 2), 0.0f);
}

TEST(LmHead, ImportanceSamplingClipsAndClampsTheRatio) {
  auto head = uniform_head(4);
  const float logp = -std::log(4.0f);
  std::vector<float> x{1, 2, 3, 4};
  std::vector<uint32_t> t{1, 2};
  // Equal log-probabilities: rho = 1, every row active.
  std::vector<float> old{logp, logp}, adv{2.0f, -1.0f}, w{1.0f, 3.0f};
  auto loss =
      head.forward_importance_sampling(x, t, old, adv, 0.2f, std::span<const float>(w), 1, 2);
  ASSERT_TRUE(loss.has_value());
  EXPECT_FLOAT_EQ(*loss, -(2.0f - 3.0f) / 4.0f);
  EXPECT_FLOAT_EQ((*head.cached_coef)[0], 2.0f / 4.0f);
  EXPECT_FLOAT_EQ((*head.cached_coef)[1], -3.0f / 4.0f);
  // rho = 1.5 at e = 0.2: positive advantage clipped (coef 0), negative active.
  const float q = std::log(1.5f);
  old = {logp - q, logp - q};
  adv = {1.0f, -1.0f};
  ASSERT_TRUE(head.forward_importance_sampling(x, t, old, adv, 0.2f, std::nullopt, 1, 2));
  EXPECT_EQ((*head.cached_coef)[0], 0.0f);
  EXPECT_NEAR((*head.cached_coef)[1], -1.5f / 2.0f, 1e-5f);
  // A log-ratio of 40 is clamped to 30; a negative clip acts as 0.
  old = {logp - 40.0f, logp};
  ASSERT_TRUE(head.forward_importance_sampling(x, t, old, adv, -1.0f, std::nullopt, 1, 2));
  EXPECT_EQ(head.clip_eps, 0.0f);
  EXPECT_EQ((*head.cached_coef)[0], 0.0f);  // u = e^30 > k = 1
}

TEST(LmHead, SoftcapTransform) {
  auto head = uniform_head(2);
  head.logit_softcap = 30.0f;
  EXPECT_NEAR(head.transform(30.0f), 30.0f * std::tanh(1.0f), 1e-5f);
  EXPECT_NEAR(head.transform_grad(30.0f), 1.0f - std::tanh(1.0f) * std::tanh(1.0f), 1e-6f);
}

TEST(LmHead, BadTargetsAreRefusedBeforeAnythingIsCached) {
  auto head = uniform_head(4);
  std::vector<float> x{1, 2, 3, 4};
  std::vector<uint32_t> oov{0, 4};
  auto r = head.forward_with_targets_weighted(x, oov, std::nullopt, 1, 2);
  ASSERT_FALSE(r.has_value());
  const auto* e = r.error().get_if<BackendError::TokenOutOfVocab>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->position, 1u);
  EXPECT_FALSE(head.cached_normed.has_value());
  std::vector<uint32_t> short_targets{0};
  EXPECT_FALSE(head.forward_with_targets_weighted(x, short_targets, std::nullopt, 1, 2));
  std::vector<uint32_t> ok{0, 1};
  std::vector<float> one{0.0f};
  EXPECT_FALSE(head.forward_importance_sampling(x, ok, one, one, 0.2f, std::nullopt, 1, 2));
  EXPECT_FALSE(head.cached_normed.has_value());
}

TEST(LmHead, TiedHeadTakesNoBiasGradient) {
  auto head = LmHead::init_profiled(3, 2, 3, false, false, false, 1e-5f);
  head.tied = true;
  std::vector<float> x{1, 2, 3, 5};
  std::vector<uint32_t> t{0, 2};
  ASSERT_TRUE(head.forward_with_targets_weighted(x, t, std::nullopt, 2, 1));
  head.backward();
  EXPECT_TRUE(head.lm_head.grad_bias.empty());
  EXPECT_FALSE(head.lm_head.no_bias);
  EXPECT_FALSE(head.lm_head.grad_weight.empty());
}

// The logit gradient as a one-row-at-a-time backward builds it, then the
// same projection and norm backward.
std::vector<float> row_at_a_time_backward(LmHead& head) {
  const std::vector<float> n = std::move(*head.cached_normed);
  head.cached_normed.reset();
  const auto& targets = *head.cached_targets;
  const size_t rows = targets.size(), vocab = head.vocab, hidden = head.hidden;
  const float uniform = 1.0f / static_cast<float>(rows);
  std::vector<float> g(rows * vocab), raw, z(vocab);
  for (size_t r = 0; r < rows; ++r) {
    std::span<const float> xr(&n[r * hidden], hidden);
    head.lm_head.forward_infer_into(xr, 1, raw);
    if (head.lm_head.lora) head.lm_head.lora->forward_delta(xr, raw, 1);
    for (size_t v = 0; v < vocab; ++v) z[v] = head.transform(raw[v]);
    float m = -INFINITY;
    for (float v : z)
      if (!std::isnan(v) && v > m) m = v;
    float sum = 0.0f;
    for (size_t v = 0; v < vocab; ++v) sum += std::exp(z[v] - m);
    const float c = head.cached_coef ? (*head.cached_coef)[r] : uniform;
    for (size_t v = 0; v < vocab; ++v) {
      g[r * vocab + v] = c * (std::exp(z[v] - m) / sum) * head.transform_grad(raw[v]);
    }
    g[r * vocab + targets[r]] -= c * head.transform_grad(raw[targets[r]]);
  }
  return head.final_norm.backward(head.lm_head.backward(g));
}

TEST(LmHead, GroupedBackwardMatchesRowAtATimeBitForBit) {
  // Two whole groups and a partial one.
  const size_t rows = 2 * LmHead::kBackwardGroupRows + 5, hidden = 24, vocab = 70;
  SeededRng rng(11);
  auto uniform = [&](size_t count, float scale) {
    std::vector<float> v(count);
    for (auto& e : v) e = scale * (2.0f * rng.uniform() - 1.0f);
    return v;
  };
  const auto x = uniform(rows * hidden, 2.0f);
  std::vector<uint32_t> targets(rows);
  for (auto& t : targets) t = rng.next_u32() % vocab;
  const auto weights = uniform(rows, 1.0f);
  const auto old = uniform(rows, 1.0f), adv = uniform(rows, 1.0f);
  struct Case {
    const char* name;
    bool softcap, weighted, lora, importance;
  };
  for (const Case& c : {Case{"plain", false, false, false, false},
                        Case{"softcap weighted", true, true, false, false},
                        Case{"adapter", false, false, true, false},
                        Case{"importance sampling", true, true, true, true}}) {
    SCOPED_TRACE(c.name);
    auto head = LmHead::init_profiled(5, hidden, vocab, true, false, false, 1e-5f);
    head.lm_head.bias = uniform(vocab, 0.5f);
    if (c.softcap) {
      head.logit_softcap = 1.5f;
      head.logit_scale = 2.0f;
    }
    if (c.lora) {
      head.lm_head.lora = LoraAdapter::init(7, hidden, vocab, 4, 8.0f);
      head.lm_head.lora->b = uniform(4 * vocab, 0.3f);
    }
    std::optional<std::span<const float>> w;
    if (c.weighted) w = weights;
    auto loss = c.importance
                    ? head.forward_importance_sampling(x, targets, old, adv, 0.2f, w, 1, rows)
                    : head.forward_with_targets_weighted(x, targets, w, 1, rows);
    ASSERT_TRUE(loss.has_value());
    LmHead ref = head;
    const auto dx = head.backward();
    const auto ref_dx = row_at_a_time_backward(ref);
    EXPECT_EQ(dx, ref_dx);
    EXPECT_EQ(head.lm_head.grad_weight, ref.lm_head.grad_weight);
    EXPECT_EQ(head.lm_head.grad_bias, ref.lm_head.grad_bias);
    EXPECT_EQ(std::get<RmsNorm>(head.final_norm.kind).grad_gamma,
              std::get<RmsNorm>(ref.final_norm.kind).grad_gamma);
    if (c.lora) {
      EXPECT_EQ(head.lm_head.lora->grad_a, ref.lm_head.lora->grad_a);
      EXPECT_EQ(head.lm_head.lora->grad_b, ref.lm_head.lora->grad_b);
    }
  }
}

}  // namespace
}  // namespace quorvane::backend::cpu

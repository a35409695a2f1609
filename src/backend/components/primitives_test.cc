#include "backend/components/primitives.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "backend/formats/shard_optimizer.h"
#include "base/panic.h"

namespace quorvane::backend::components::primitives {
namespace {

std::vector<float> seq(size_t n, float scale, float offset = 0.0f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i) * 1.7f + offset) * scale;
  return v;
}

TEST(ComponentLinear, ForwardBackwardMatchHandProducts) {
  auto l = Linear::zeros(3, 2);
  l.weight = {1, 2, 3, 4, 5, 6};  // [i][o]
  const std::vector<float> x = {1, 0, -1, 2, 1, 0};
  auto y = l.forward(x, 2);
  EXPECT_EQ(y, (std::vector<float>{1 - 5, 2 - 6, 2 + 3, 4 + 4}));
  const std::vector<float> dy = {1, 1, 0, 2};
  auto dx = l.backward(x, dy, 2);
  EXPECT_EQ(dx, (std::vector<float>{3, 7, 11, 4, 8, 12}));
  // grad[i][o] = sum_r x[r][i] dy[r][o]
  EXPECT_EQ(l.grad, (std::vector<float>{1, 1 + 4, 0, 2, -1, -1}));
  // A second backward adds.
  l.backward(x, dy, 2);
  EXPECT_EQ(l.grad, (std::vector<float>{2, 10, 0, 4, -2, -2}));
}

TEST(ComponentLinear, ZeroRowSkipsNanWeights) {
  auto l = Linear::zeros(2, 2);
  l.weight = {std::nanf(""), 1, 2, 3};
  auto y = l.forward(std::vector<float>{0, 0}, 1);
  EXPECT_EQ(y, (std::vector<float>{0, 0}));
}

TEST(ComponentLinear, RowsZeroStillSizesGradient) {
  auto l = Linear::zeros(2, 3);
  l.grad = {1.0f};
  EXPECT_TRUE(l.forward({}, 0).empty());
  EXPECT_TRUE(l.backward({}, {}, 0).empty());
  EXPECT_EQ(l.grad, std::vector<float>(6, 0.0f));
}

TEST(ComponentLinear, ShortInputStopsTheCall) {
  auto l = Linear::zeros(4, 2);
  EXPECT_THROW(l.forward(std::vector<float>(7), 2), Panic);
  EXPECT_THROW(l.backward(std::vector<float>(8), std::vector<float>(3), 2), Panic);
}

TEST(ComponentLinear, LoadRefusals) {
  BlockParams b;
  b.tensors.push_back(NamedTensor::make("attn.q_a.w", {4, 8}, std::vector<float>(33)));
  auto bad = Linear::load(b, "attn.q_a", 4, 8);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "backend i/o: qwen35: linear `attn.q_a` expected 4x8, got 33 elems");

  BlockParams q;
  q.tensors.push_back(NamedTensor{
      "attn.q_a.w", {4, 8}, QuantBlob{Bytes(std::vector<uint8_t>(40)), 32, QuantScheme::kQ8_0}});
  auto quant = Linear::load(q, "attn.q_a", 4, 8);
  ASSERT_FALSE(quant);
  EXPECT_EQ(quant.error().message(),
            "backend i/o: tensor `attn.q_a.w` requires dense f32, got quantized payload");

  auto missing = Linear::load(BlockParams{}, "attn.q_a", 4, 8);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("shard block missing tensor `attn.q_a.w`"),
            std::string::npos);

  BlockParams r;
  r.tensors.push_back(NamedTensor::make("n.gamma", {3}, {1, 2}));
  auto norm = RmsNorm::load(r, "n", 3, false, 1e-6f);
  ASSERT_FALSE(norm);
  EXPECT_EQ(norm.error().message(), "backend i/o: qwen35: rmsnorm `n` expected 3, got 2");
}

TEST(ComponentLinear, PushThenLoadRestoresWeightsAndState) {
  auto l = Linear::zeros(2, 3);
  l.weight = seq(6, 1.0f);
  l.adam_m = seq(6, 0.1f, 1);
  l.adam_v = seq(6, 0.2f, 2);
  auto n = RmsNorm::unit(3, 1e-5f);
  n.gamma = seq(3, 2.0f);
  n.momentum = seq(3, 0.5f);
  n.adam_v = seq(3, 0.7f, 3);  // Muon variance: written as muon_v beside mom
  BlockParams b;
  push_linear(b, "mix.q", l);
  push_rms(b, "mix.norm", n);
  auto l2 = Linear::load(b, "mix.q", 2, 3);
  ASSERT_TRUE(l2) << l2.error().message();
  EXPECT_EQ(l2->weight, l.weight);
  EXPECT_EQ(l2->adam_m, l.adam_m);
  EXPECT_EQ(l2->adam_v, l.adam_v);
  EXPECT_TRUE(l2->momentum.empty());
  auto n2 = RmsNorm::load(b, "mix.norm", 3, false, 1e-5f);
  ASSERT_TRUE(n2) << n2.error().message();
  EXPECT_EQ(n2->gamma, n.gamma);
  EXPECT_EQ(n2->momentum, n.momentum);
  EXPECT_EQ(n2->adam_v, n.adam_v);
  EXPECT_TRUE(n2->adam_m.empty());
}

// Central differences in double of the norm's forward against its backward.
TEST(ComponentRmsNorm, BackwardMatchesFiniteDifferences) {
  for (bool offset : {false, true}) {
    auto n = RmsNorm::unit(5, 1e-5f, offset);
    n.gamma = seq(5, 0.8f, 0.3f);
    const auto x = seq(10, 1.3f, 0.7f);
    const auto dy = seq(10, 1.0f, 2.1f);
    auto dx = n.backward(x, dy, 2);
    auto loss = [&](const std::vector<double>& xv, const std::vector<double>& gv) {
      double total = 0;
      for (size_t r = 0; r < 2; ++r) {
        double s = 0;
        for (size_t j = 0; j < 5; ++j) s += xv[r * 5 + j] * xv[r * 5 + j];
        const double inv = 1.0 / std::sqrt(1e-5 + s / 5);
        for (size_t j = 0; j < 5; ++j) {
          total += dy[r * 5 + j] * xv[r * 5 + j] * inv * (offset ? gv[j] + 1 : gv[j]);
        }
      }
      return total;
    };
    std::vector<double> xd(x.begin(), x.end()), gd(n.gamma.begin(), n.gamma.end());
    const double h = 1e-6;
    for (size_t i = 0; i < xd.size(); ++i) {
      auto p = xd, m = xd;
      p[i] += h;
      m[i] -= h;
      EXPECT_NEAR(dx[i], (loss(p, gd) - loss(m, gd)) / (2 * h), 1e-4) << i;
    }
    for (size_t j = 0; j < gd.size(); ++j) {
      auto p = gd, m = gd;
      p[j] += h;
      m[j] -= h;
      EXPECT_NEAR(n.grad[j], (loss(xd, p) - loss(xd, m)) / (2 * h), 1e-4) << j;
    }
  }
}

TEST(ComponentRmsNorm, OffsetOneWithZeroGammaIsPlainRms) {
  auto n = RmsNorm::unit(4, 0.0f, true);
  auto y = n.forward(std::vector<float>{3, 4, 0, 0}, 1);
  const float inv = 1.0f / std::sqrt(25.0f / 4.0f);
  EXPECT_EQ(y, (std::vector<float>{inv * 3, inv * 4, 0, 0}));
}

TEST(ComponentSteps, SgdOnFrozenOrUntouchedLayerChangesNothing) {
  auto l = Linear::zeros(2, 2);
  l.weight = {1, 2, 3, 4};
  EXPECT_TRUE(l.sgd_step(0.1f, 0.9f));
  EXPECT_EQ(l.weight, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_TRUE(l.momentum.empty());
  l.grad = {1, 1, 1, 1};
  l.frozen = true;
  EXPECT_TRUE(l.sgd_step(0.1f, 0.9f));
  EXPECT_EQ(l.weight, (std::vector<float>{1, 2, 3, 4}));
  l.frozen = false;
  EXPECT_TRUE(l.sgd_step(0.5f, 0.0f));
  EXPECT_EQ(l.weight, (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f}));
  EXPECT_EQ(l.grad, std::vector<float>(4, 0.0f));
  l.grad = {std::numeric_limits<float>::infinity(), 0, 0, 0};
  EXPECT_FALSE(l.sgd_step(0.5f, 0.0f));
}

TEST(ComponentSteps, AdamwSkipsLayerWithoutGradientButStepsLora) {
  auto l = Linear::zeros(3, 2);
  l.weight = seq(6, 1.0f);
  const auto before = l.weight;
  l.lora = cpu::LoraAdapter::init(7, 3, 2, 1, 2.0f);
  l.lora->b = {0.5f, -0.5f};
  cpu::OptimizerStepParams p;
  p.step = 1;
  p.lr = 0.1f;
  // The adapter takes part in forward and backward.
  const std::vector<float> x = {1, 2, 3};
  auto y = l.forward(x, 1);
  EXPECT_NE(y[0], 0.0f);
  l.frozen = true;
  l.backward(x, std::vector<float>{1, 0}, 1);
  EXPECT_TRUE(l.grad.empty());
  const auto a_before = l.lora->a;
  l.adamw_step(p);
  EXPECT_EQ(l.weight, before);
  EXPECT_NE(l.lora->a, a_before);
}

TEST(ComponentSteps, MuonStepsTheWeightAndNormsTakeAdamw) {
  auto l = Linear::zeros(3, 4);
  l.weight = seq(12, 0.5f);
  const auto before = l.weight;
  cpu::OptimizerStepParams p;
  p.step = 1;
  p.lr = 0.05f;
  p.rule = cpu::OptimizerRule::kMuon;
  l.muon_step(p);  // no gradient yet: untouched
  EXPECT_EQ(l.weight, before);
  l.backward(seq(6, 1.0f, 0.4f), seq(8, 1.0f, 1.3f), 2);
  l.muon_step(p);
  EXPECT_NE(l.weight, before);
  EXPECT_EQ(l.momentum.size(), 12u);
  EXPECT_EQ(l.grad, std::vector<float>(12, 0.0f));
  auto n = RmsNorm::unit(3, 1e-6f);
  n.backward(seq(3, 1.0f), seq(3, 1.0f, 0.5f), 1);
  const auto g0 = n.gamma;
  n.frozen = true;
  n.adamw_step(p);
  EXPECT_EQ(n.gamma, g0);
  n.frozen = false;
  n.adamw_step(p);
  EXPECT_NE(n.gamma, g0);
}

}  // namespace
}  // namespace quorvane::backend::components::primitives

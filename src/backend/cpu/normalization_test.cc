#include "backend/cpu/normalization.h"

#include <gtest/gtest.h>

#include <cmath>

#include "backend/cpu/fixture_test_util.h"
#include "base/panic.h"

namespace quorvane::backend::cpu {
namespace {

using testing::close;

TEST(LayerNorm, MatchesTorch) {
  auto cases = testing::fixtures_of("layer_norm");
  ASSERT_GE(cases.size(), 2u);
  for (const auto* f : cases) {
    SCOPED_TRACE(f->name);
    const size_t rows = f->u("rows"), dim = f->u("dim");
    auto n = LayerNorm::with_eps(dim, f->params.at("eps").get<float>());
    n.gamma = f->f32("gamma");
    n.beta = f->f32("beta");
    auto x = f->f32("x");
    EXPECT_TRUE(close(n.forward_infer(x, rows), f->f64("y")));
    EXPECT_TRUE(close(n.forward(x, rows), f->f64("y")));
    EXPECT_TRUE(close(n.backward(f->f32("dy")), f->f64("dx"), 5e-5));
    EXPECT_TRUE(close(n.grad_gamma, f->f64("dgamma")));
    EXPECT_TRUE(close(n.grad_beta, f->f64("dbeta")));
  }
}

TEST(RmsNorm, MatchesTorchInBothForms) {
  auto cases = testing::fixtures_of("rms_norm");
  ASSERT_GE(cases.size(), 2u);
  for (const auto* f : cases) {
    SCOPED_TRACE(f->name);
    const size_t rows = f->u("rows"), dim = f->u("dim");
    const float eps = f->params.at("eps").get<float>();
    auto n = f->params.at("offset_one").get<bool>() ? RmsNorm::with_eps_offset(dim, eps)
                                                    : RmsNorm::with_eps(dim, eps);
    n.gamma = f->f32("gamma");
    auto x = f->f32("x");
    EXPECT_TRUE(close(n.forward(x, rows), f->f64("y")));
    EXPECT_TRUE(close(n.backward(f->f32("dy")), f->f64("dx"), 5e-5));
    EXPECT_TRUE(close(n.grad_gamma, f->f64("dgamma")));
  }
}

TEST(LayerNorm, ConstantRowGivesBeta) {
  auto n = LayerNorm::with_eps(4, 1e-5f);
  n.beta = {1, 2, 3, 4};
  std::vector<float> x(4, 3.0f);
  auto y = n.forward(x, 1);
  EXPECT_EQ(y, n.beta);
  EXPECT_EQ((*n.cached_inv)[0], 1.0f / std::sqrt(1e-5f));
}

TEST(RmsNorm, OffsetFormStartsAsIdentityScale) {
  auto n = RmsNorm::with_eps_offset(3, 1e-6f);
  std::vector<float> x{1, -2, 2};
  auto y = n.forward_infer(x, 1);
  const float inv = 1.0f / std::sqrt(1e-6f + 9.0f / 3.0f);
  for (size_t j = 0; j < 3; ++j) EXPECT_EQ(y[j], x[j] * inv);
  auto chosen = Norm::with_eps(true, 3, 1e-6f);
  const auto& rms = std::get<RmsNorm>(chosen.kind);
  EXPECT_FALSE(rms.offset_one);
  EXPECT_EQ(rms.gamma, std::vector<float>(3, 1.0f));
  EXPECT_TRUE(std::holds_alternative<LayerNorm>(Norm::with_eps(false, 3, 1e-5f).kind));
}

TEST(Norm, BackwardReadsTheCachesAndCanRunTwice) {
  for (bool rms : {false, true}) {
    auto n = Norm::with_eps(rms, 4, 1e-5f);
    std::vector<float> x{0.5f, -1.0f, 2.0f, 0.25f, 1, 2, 3, 4}, dy{1, 0.5f, -1, 2, 0, 1, 0, -1};
    n.forward(x, 2);
    auto dx1 = n.backward(dy);
    std::vector<float> g1 =
        rms ? std::get<RmsNorm>(n.kind).grad_gamma : std::get<LayerNorm>(n.kind).grad_gamma;
    auto dx2 = n.backward(dy);
    EXPECT_EQ(dx1, dx2);
    const auto& g2 =
        rms ? std::get<RmsNorm>(n.kind).grad_gamma : std::get<LayerNorm>(n.kind).grad_gamma;
    for (size_t j = 0; j < 4; ++j) EXPECT_EQ(g2[j], g1[j] + g1[j]);
  }
}

TEST(Norm, BackwardWithoutForwardIsABrokenInvariant) {
  auto a = LayerNorm::with_eps(3, 1e-5f);
  auto b = RmsNorm::with_eps(3, 1e-5f);
  std::vector<float> dy(3, 1.0f);
  EXPECT_THROW(a.backward(dy), Panic);
  EXPECT_THROW(b.backward(dy), Panic);
}

TEST(Norm, FrozenStepsClearGradientsAndMoveNothing) {
  auto n = LayerNorm::with_eps(2, 1e-5f);
  n.frozen = true;
  n.forward(std::vector<float>{1, 2}, 1);
  n.backward(std::vector<float>{1, -1});
  OptimizerStepParams p;
  p.lr = 0.1f;
  p.weight_decay = 1.0f;
  n.adamw_step(p);
  EXPECT_EQ(n.gamma, std::vector<float>(2, 1.0f));
  EXPECT_EQ(n.beta, std::vector<float>(2, 0.0f));
  EXPECT_EQ(n.grad_gamma, std::vector<float>(2, 0.0f));
  EXPECT_EQ(n.grad_beta, std::vector<float>(2, 0.0f));
  EXPECT_TRUE(n.m_gamma.empty());
  EXPECT_TRUE(n.sgd_step(0.1f, 0.9f));
  // Unfrozen, a step with no gradient still decays.
  auto r = RmsNorm::with_eps(2, 1e-5f);
  r.adamw_step(p);
  EXPECT_LT(r.gamma[0], 1.0f);
  EXPECT_EQ(r.grad_gamma, std::vector<float>(2, 0.0f));
}

}  // namespace
}  // namespace quorvane::backend::cpu

#include "backend/cpu/optimizer.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <bit>
#include <cmath>
#include <limits>

#include "backend/cpu/fixture_test_util.h"
#include "backend/cpu/rng.h"

namespace quorvane::backend::cpu {
namespace {

using testing::same_bits;

std::vector<float> values(uint64_t seed, size_t n, float scale = 1.0f) {
  SeededRng rng(seed);
  std::vector<float> v(n);
  for (auto& e : v) e = scale * (2.0f * rng.uniform() - 1.0f);
  return v;
}

OptimizerStepParams adam_params() {
  OptimizerStepParams p;
  p.step = 3;
  p.lr = 0.01f;
  p.betas[0] = 0.9f;
  p.betas[1] = 0.95f;
  p.eps = 1e-8f;
  p.weight_decay = 0.1f;
  p.grad_scale = 0.5f;
  return p;
}

// The formulas as written, one element at a time.
void adamw_reference(std::vector<float>& p, std::vector<float> g, std::vector<float>& m,
                     std::vector<float>& v, const OptimizerStepParams& o, float lr) {
  const float b1 = o.betas[0], b2 = o.betas[1];
  float p1 = 1, p2 = 1;
  const uint64_t t = std::max<uint64_t>(o.step, 1);
  // square-and-multiply for t = 1..3 equals repeated products here
  for (uint64_t i = 0; i < t; ++i) {
    p1 *= b1;
    p2 *= b2;
  }
  const float bc1 = 1 - p1, bc2 = 1 - p2;
  for (size_t i = 0; i < p.size(); ++i) {
    float gi = o.grad_scale * g[i];
    m[i] = b1 * m[i] + (1 - b1) * gi;
    v[i] = gi * ((1 - b2) * gi) + b2 * v[i];
    p[i] = p[i] - lr * (o.weight_decay * p[i] + m[i] / bc1 / (o.eps + std::sqrt(v[i] / bc2)));
  }
}

TEST(AdamW, MatchesTheFormulaBitForBit) {
  auto p = values(1, 50), g = values(2, 50);
  std::vector<float> m, v;
  auto o = adam_params();
  auto rp = p;
  std::vector<float> rm(50, 0.0f), rv(50, 0.0f);
  for (int step = 0; step < 3; ++step) {
    auto gs = g;
    adamw_update(p, gs, m, v, o);
    adamw_reference(rp, g, rm, rv, o, o.lr);
    for (float e : gs) EXPECT_EQ(e, 0.0f);
  }
  EXPECT_TRUE(same_bits(p, rp));
  EXPECT_TRUE(same_bits(m, rm));
  EXPECT_TRUE(same_bits(v, rv));
}

TEST(AdamW, StepZeroActsAsStepOne) {
  auto o = adam_params();
  auto p0 = values(1, 8), p1 = p0, g0 = values(2, 8), g1 = g0;
  std::vector<float> m0, v0, m1, v1;
  o.step = 0;
  adamw_update(p0, g0, m0, v0, o);
  o.step = 1;
  adamw_update(p1, g1, m1, v1, o);
  EXPECT_TRUE(same_bits(p0, p1));
}

TEST(AdamW, AuxLearningRateOnlyUnderMuon) {
  auto o = adam_params();
  o.muon_aux_lr = 0.001f;
  auto run = [&](OptimizerRule rule) {
    auto p = values(1, 8), g = values(2, 8);
    std::vector<float> m, v;
    o.rule = rule;
    adamw_update(p, g, m, v, o);
    return p;
  };
  auto ref = [&](float lr) {
    auto p = values(1, 8);
    std::vector<float> m(8, 0.0f), v(8, 0.0f);
    adamw_reference(p, values(2, 8), m, v, o, lr);
    return p;
  };
  EXPECT_TRUE(same_bits(run(OptimizerRule::kMuon), ref(0.001f)));
  EXPECT_TRUE(same_bits(run(OptimizerRule::kAdamW), ref(o.lr)));
}

TEST(Optimizers, NonFiniteScaleOnlyClearsTheGradient) {
  for (float scale :
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    auto o = adam_params();
    o.grad_scale = scale;
    auto p = values(1, 12), g = values(2, 12);
    std::vector<float> m(12, 0.25f), v(12, 0.5f), mom(12, 0.75f), var(12, 1.0f);
    const auto p0 = p;
    adamw_update(p, g, m, v, o);
    EXPECT_TRUE(same_bits(p, p0));
    EXPECT_EQ(m, std::vector<float>(12, 0.25f));
    EXPECT_EQ(g, std::vector<float>(12, 0.0f));
    g = values(2, 12);
    muon_update_matrix_with_variance(p, g, mom, var, 3, 4, o);
    EXPECT_TRUE(same_bits(p, p0));
    EXPECT_EQ(mom, std::vector<float>(12, 0.75f));
    EXPECT_EQ(g, std::vector<float>(12, 0.0f));
  }
}

TEST(AdamW, SameBitsAtOneAndSixteenThreads) {
  const size_t n = 100003;  // above the pool threshold, not a chunk multiple
  auto o = adam_params();
  auto run = [&](int threads) {
    auto p = values(1, n), g = values(2, n);
    std::vector<float> m, v;
    tbb::task_arena arena(threads);
    arena.execute([&] { adamw_update(p, g, m, v, o); });
    return p;
  };
  auto a = run(1), b = run(16);
  EXPECT_TRUE(same_bits(a, b));
  auto ref = values(1, n);
  std::vector<float> rm(n, 0.0f), rv(n, 0.0f);
  adamw_reference(ref, values(2, n), rm, rv, o, o.lr);
  EXPECT_TRUE(same_bits(a, ref));
}

TEST(Sgd, NesterovFormAndFiniteness) {
  std::vector<float> p{1.0f, -2.0f}, g{0.5f, 0.25f}, vel;
  EXPECT_TRUE(sgd_update(p, g, vel, 0.1f, 0.9f));
  // v = g; p -= lr (g + mu v)
  EXPECT_EQ(vel, (std::vector<float>{0.5f, 0.25f}));
  EXPECT_EQ(p[0], 1.0f - 0.1f * (0.5f + 0.9f * 0.5f));
  EXPECT_EQ(g, (std::vector<float>{0.0f, 0.0f}));
  g = {std::numeric_limits<float>::infinity(), 0.0f};
  EXPECT_FALSE(sgd_update(p, g, vel, 0.1f, 0.9f));
  EXPECT_TRUE(std::isinf(vel[0]));  // still written
}

TEST(Muon, OrthogonalizeTransposesTallMatricesAndKeepsZero) {
  std::vector<float> zero(6, 0.0f), out;
  for (auto kind : {MuonOrthogonalizer::kNewtonSchulz5, MuonOrthogonalizer::kPolarExpress5}) {
    muon_orthogonalize(out, zero, 3, 2, kind);
    EXPECT_EQ(out, zero);
  }
  // A tall matrix gives the transpose of its transpose's result.
  auto u = values(5, 6);
  std::vector<float> ut(6);
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 2; ++j) ut[j * 3 + i] = u[i * 2 + j];
  std::vector<float> tall, wide;
  muon_orthogonalize(tall, u, 3, 2, MuonOrthogonalizer::kPolarExpress5);
  muon_orthogonalize(wide, ut, 2, 3, MuonOrthogonalizer::kPolarExpress5);
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 2; ++j) EXPECT_EQ(tall[i * 2 + j], wide[j * 3 + i]);
}

// After five iterations the singular values sit near 1: X X^T is close to
// the identity (Newton-Schulz lands in roughly [0.7, 1.2]).
TEST(Muon, OrthogonalizeApproachesAnOrthogonalFactor) {
  const size_t r = 8, c = 24;
  auto u = values(7, r * c);
  for (auto kind : {MuonOrthogonalizer::kNewtonSchulz5, MuonOrthogonalizer::kPolarExpress5}) {
    std::vector<float> o;
    muon_orthogonalize(o, u, r, c, kind);
    for (size_t i = 0; i < r; ++i) {
      double d = 0;
      for (size_t k = 0; k < c; ++k) d += double(o[i * c + k]) * o[i * c + k];
      EXPECT_GT(d, 0.45) << i;
      EXPECT_LT(d, 1.5) << i;
    }
  }
}

TEST(Muon, UpdateFollowsTheFormula) {
  const size_t r = 4, c = 2;
  OptimizerStepParams o;
  o.lr = 0.02f;
  o.nag_momentum = 0.95f;
  o.weight_decay = 0.1f;
  o.muon_nesterov = true;
  o.muon_shape_scale = true;
  o.muon_orthogonalizer = MuonOrthogonalizer::kNewtonSchulz5;
  auto p = values(1, r * c), g = values(2, r * c);
  const auto p0 = p, g0 = g;
  std::vector<float> mom, var;
  muon_update_matrix_with_variance(p, g, mom, var, r, c, o);
  // Nesterov from zero momentum: m = (1 - mu) g, u = m + mu m.
  std::vector<float> u(r * c), m(r * c);
  for (size_t i = 0; i < r * c; ++i) {
    float a = (1 - o.nag_momentum) * (o.grad_scale * g0[i]);
    m[i] = a + o.nag_momentum * 0.0f;
    u[i] = a + o.nag_momentum * m[i];
  }
  EXPECT_TRUE(same_bits(mom, m));
  std::vector<float> orth;
  muon_orthogonalize(orth, u, r, c, o.muon_orthogonalizer);
  const float f = std::sqrt(2.0f);  // 4 x 2 with shape scaling
  for (size_t i = 0; i < r * c; ++i) {
    float d = f * orth[i];
    EXPECT_EQ(p[i], p0[i] - o.lr * (d + o.weight_decay * p0[i])) << i;
  }
  EXPECT_TRUE(var.empty());  // no variance normalisation asked
}

TEST(Muon, WideMatrixTakesNoShapeFactorAndCautiousDecaySkipsOpposedSigns) {
  const size_t r = 2, c = 4;
  OptimizerStepParams o;
  o.lr = 0.05f;
  o.nag_momentum = 0.0f;
  o.weight_decay = 0.5f;
  o.muon_shape_scale = true;
  o.muon_cautious_weight_decay = true;
  auto p = values(3, r * c), g = values(4, r * c);
  const auto p0 = p, g0 = g;
  std::vector<float> mom, var;
  muon_update_matrix_with_variance(p, g, mom, var, r, c, o);
  std::vector<float> orth;
  muon_orthogonalize(orth, g0, r, c, o.muon_orthogonalizer);
  int skipped = 0;
  for (size_t i = 0; i < r * c; ++i) {
    const float d = 1.0f * orth[i];
    const bool same_sign = d * p0[i] >= 0.0f;
    skipped += same_sign ? 0 : 1;
    const float decay = same_sign ? o.weight_decay * p0[i] : 0.0f;
    EXPECT_EQ(p[i], p0[i] - o.lr * (d + decay)) << i;
  }
  EXPECT_GT(skipped, 0);
}

// Variance normalisation keeps the update's sum of squares and equalises
// the rows (tall) or columns (wide).
TEST(Muon, VarianceNormalisationKeepsTheNormAndEqualisesRows) {
  for (auto [r, c] : {std::pair<size_t, size_t>{6, 3}, {3, 6}}) {
    OptimizerStepParams o;
    o.lr = 1.0f;
    o.muon_variance_beta2 = 0.0f;  // V = q, so every row ends equal
    auto p = std::vector<float>(r * c, 0.0f), g = values(9, r * c);
    std::vector<float> orth;
    muon_orthogonalize(orth, g, r, c, o.muon_orthogonalizer);
    std::vector<float> mom, var;
    muon_update_matrix_with_variance(p, g, mom, var, r, c, o);
    EXPECT_EQ(var.size(), r * c);
    double before = 0, after = 0;
    for (size_t i = 0; i < r * c; ++i) {
      before += double(orth[i]) * orth[i];
      after += double(p[i]) * p[i];  // p = -update
    }
    EXPECT_NEAR(after, before, 1e-4 * before);
    const bool rows = r >= c;
    const size_t groups = rows ? r : c, len = rows ? c : r;
    for (size_t i = 0; i < groups; ++i) {
      double s = 0;
      for (size_t k = 0; k < len; ++k) {
        float e = rows ? p[i * c + k] : p[k * c + i];
        s += double(e) * e;
      }
      EXPECT_NEAR(s, before / groups, 1e-4 * before) << i;
    }
  }
}

}  // namespace
}  // namespace quorvane::backend::cpu

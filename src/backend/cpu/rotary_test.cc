#include "backend/cpu/rotary.h"

#include <gtest/gtest.h>

#include <cmath>

#include "backend/cpu/fixture_test_util.h"

namespace quorvane::backend::cpu {
namespace {

using testing::close;

std::vector<float> iota(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.25f * static_cast<float>(i) - 3.0f;
  return v;
}

TEST(RotaryEmbedding, MatchesTorchRotationAndItsGradient) {
  auto cases = testing::fixtures_of("rope");
  ASSERT_GE(cases.size(), 5u);
  for (const auto* f : cases) {
    SCOPED_TRACE(f->name);
    RopeParams p;
    p.rotary_dims = f->u("rotary");
    p.theta = f->params.at("theta").get<float>();
    p.position_scale = f->params.at("scale").get<float>();
    p.half_split = f->params.at("half_split").get<bool>();
    const size_t b = f->u("batch"), h = f->u("heads"), s = f->u("seq"), start = f->u("start");
    auto rope = RotaryEmbedding::build(f->u("max_positions"), f->u("head_dim"), p);
    auto x = f->f32("x");
    ASSERT_TRUE(rope.apply_at(x, b, h, s, start));
    EXPECT_TRUE(close(x, f->f64("y")));
    if (start == 0) {
      auto g = f->f32("dy");
      ASSERT_TRUE(rope.apply_inverse(g, b, h, s));
      EXPECT_TRUE(close(g, f->f64("dx")));
    }
  }
}

TEST(RotaryEmbedding, RotaryWidthIsCutAndEven) {
  RopeParams p;
  p.rotary_dims = 33;
  EXPECT_EQ(RotaryEmbedding::build(4, 64, p).rotary_dims, 32u);
  p.rotary_dims = 200;
  EXPECT_EQ(RotaryEmbedding::build(4, 64, p).rotary_dims, 64u);
  p.rotary_dims = 1;
  auto none = RotaryEmbedding::build(4, 64, p);
  EXPECT_EQ(none.rotary_dims, 0u);
  auto x = iota(64), before = x;
  EXPECT_TRUE(none.apply_at(x, 1, 1, 1, 0));
  EXPECT_TRUE(none.apply_inverse(x, 1, 1, 1));
  EXPECT_EQ(x, before);
}

TEST(RotaryEmbedding, PartialHalfSplitTouchesOnlyLeadingElements) {
  RopeParams p;
  p.rotary_dims = 32;
  p.half_split = true;
  auto rope = RotaryEmbedding::build(8, 128, p);
  auto x = iota(128 * 3), before = x;
  ASSERT_TRUE(rope.apply_at(x, 1, 1, 3, 0));
  for (size_t t = 0; t < 3; ++t)
    for (size_t i = 32; i < 128; ++i) EXPECT_EQ(x[t * 128 + i], before[t * 128 + i]);
  // Position 0 is the identity; position 1 pairs element 0 with element 16.
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(x[i], before[i]);
  const float c = rope.cos[16], s = rope.sin[16];
  EXPECT_EQ(x[128], before[128] * c - before[128 + 16] * s);
}

TEST(RotaryEmbedding, InverseUndoesForwardAndScalesByYarnAmplitudeSquared) {
  RopeParams p;
  p.rotary_dims = 16;
  auto rope = RotaryEmbedding::build(16, 16, p);
  auto x = iota(2 * 3 * 5 * 16), before = x;
  ASSERT_TRUE(rope.apply_at(x, 2, 3, 5, 0));
  ASSERT_TRUE(rope.apply_inverse(x, 2, 3, 5));
  for (size_t i = 0; i < x.size(); ++i)
    EXPECT_NEAR(x[i], before[i], 1e-5f * (1.0f + std::fabs(before[i])));

  p.yarn = YarnParams{4.0f, 64, 32.0f, 1.0f, 1.5f};
  auto yarn = RotaryEmbedding::build(16, 16, p);
  EXPECT_FALSE(yarn.plain);
  EXPECT_EQ(yarn.cos[0], 1.5f);
  EXPECT_EQ(yarn.sin[0], 0.0f);
  x = before;
  ASSERT_TRUE(yarn.apply_at(x, 2, 3, 5, 0));
  ASSERT_TRUE(yarn.apply_inverse(x, 2, 3, 5));
  for (size_t i = 0; i < x.size(); ++i)
    EXPECT_NEAR(x[i], before[i] * 2.25f, 1e-5f * (1.0f + std::fabs(before[i] * 2.25f)));
}

// YaRN keeps the highest frequencies and divides the lowest by the factor.
TEST(RotaryEmbedding, YarnFrequenciesBlendBetweenTheTwoEnds) {
  YarnParams y{8.0f, 4096, 32.0f, 1.0f, 1.0f};
  auto plain = rope_inv_freq(64, std::nullopt, 10000.0f);
  auto scaled = rope_inv_freq(64, y, 10000.0f);
  ASSERT_EQ(scaled.size(), 32u);
  EXPECT_FLOAT_EQ(scaled[0], plain[0]);
  EXPECT_FLOAT_EQ(scaled[31], plain[31] / 8.0f);
  for (size_t i = 1; i < 32; ++i) EXPECT_LE(scaled[i], scaled[i - 1]);
}

TEST(RotaryEmbedding, PositionScaleAndStartRows) {
  RopeParams p;
  p.rotary_dims = 8;
  p.position_scale = 0.5f;
  auto half = RotaryEmbedding::build(12, 8, p);
  p.position_scale = 1.0f;
  auto full = RotaryEmbedding::build(12, 8, p);
  EXPECT_FALSE(half.plain);
  EXPECT_TRUE(full.plain);
  for (size_t pos = 0; pos < 12; pos += 2)
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(half.cos[pos * 4 + i], full.cos[pos / 2 * 4 + i]);
  // start 5, seq 3 uses rows 5, 6, 7.
  auto a = iota(8 * 3);
  ASSERT_TRUE(full.apply_at(a, 1, 1, 3, 5));
  auto all = iota(8 * 3);
  std::vector<float> b(all.begin() + 16, all.end());
  ASSERT_TRUE(full.apply_at(b, 1, 1, 1, 7));
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(a[16 + i], b[i]);
}

TEST(RotaryEmbedding, RefusesCallsBeyondTheTablesOrTheBuffer) {
  RopeParams p;
  p.rotary_dims = 8;
  auto rope = RotaryEmbedding::build(4, 8, p);
  auto x = iota(8 * 4), before = x;
  EXPECT_FALSE(rope.apply_at(x, 1, 1, 4, 1));  // row 4 does not exist
  EXPECT_FALSE(rope.apply_at(x, 1, 2, 4, 0));  // buffer holds 4 vectors, not 8
  EXPECT_FALSE(rope.apply_inverse(x, 1, 1, 5));
  EXPECT_FALSE(rope.apply_at(x, SIZE_MAX, 2, 4, 0));
  EXPECT_EQ(x, before);
  EXPECT_TRUE(rope.apply_at(x, 1, 1, 4, 0));
}

}  // namespace
}  // namespace quorvane::backend::cpu

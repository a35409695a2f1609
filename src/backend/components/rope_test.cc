#include "backend/components/rope.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/panic.h"

namespace quorvane::backend::components {
namespace {

std::vector<float> seq(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::cos(static_cast<float>(i) * 0.9f) * 2.0f;
  return v;
}

TEST(ComponentRope, TablesUseDoubleAnglesAndHeadWidthDivisor) {
  auto r = Rope::make(7, 5, 10000.0f);
  EXPECT_EQ(r.half, 3u);
  ASSERT_EQ(r.cos->size(), 15u);
  for (size_t p = 0; p < 5; ++p) {
    for (size_t i = 0; i < 3; ++i) {
      const double a = p * std::pow(10000.0, (i * -2.0) / 7.0);
      EXPECT_EQ((*r.cos)[p * 3 + i], static_cast<float>(std::cos(a)));
      EXPECT_EQ((*r.sin)[p * 3 + i], static_cast<float>(std::sin(a)));
    }
  }
  // Element 6 of an odd head never changes; position 0 is the identity.
  auto v = seq(7);
  const auto orig = v;
  r.apply_row(v, 0);
  EXPECT_EQ(v, orig);
  r.apply_row(v, 4);
  EXPECT_EQ(v[6], orig[6]);
  // Split-half: pair (i, i + 3).
  const float c = (*r.cos)[4 * 3 + 1], s = (*r.sin)[4 * 3 + 1];
  EXPECT_EQ(v[1], orig[1] * c - orig[4] * s);
  EXPECT_EQ(v[4], orig[1] * s + orig[4] * c);
}

TEST(ComponentRope, BackwardUndoesForwardInBothLayouts) {
  for (bool inter : {false, true}) {
    auto r = Rope::make(8, 16, 500.0f);
    r.interleaved = inter;
    auto v = seq(8);
    const auto orig = v;
    r.apply_row(v, 11);
    EXPECT_NE(v, orig);
    r.apply_row_bwd(v, 11);
    for (size_t i = 0; i < 8; ++i) EXPECT_NEAR(v[i], orig[i], 1e-6f);
  }
}

TEST(ComponentRope, MultimodalPositions) {
  auto r = Rope::make(8, 16, 10000.0f);
  const std::vector<std::array<uint32_t, 3>> rows = {{3, 3, 3}, {2, 5, 9}};
  const std::vector<uint8_t> map = {0, 1, 2, 1};
  // Equal components rotate as the plain position.
  auto a = seq(8), b = seq(8);
  r.apply_at(a, MultimodalPositions{rows, map}, 0);
  r.apply_row(b, 3);
  EXPECT_EQ(a, b);
  // A short section map leaves the remaining pairs alone.
  const std::vector<uint8_t> short_map = {2};
  auto c = seq(8);
  const auto orig = c;
  r.apply_at(c, MultimodalPositions{rows, short_map}, 1);
  EXPECT_EQ(c[1], orig[1]);
  EXPECT_EQ(c[5], orig[5]);
  auto d = seq(8);
  r.apply_row(d, 9);
  EXPECT_EQ(c[0], d[0]);
  EXPECT_EQ(c[4], d[4]);
  // A map longer than half is read only up to half.
  const std::vector<uint8_t> long_map = {0, 1, 2, 1, 2, 0, 0};
  auto e = seq(8), f = seq(8);
  r.apply_at(e, MultimodalPositions{rows, long_map}, 1);
  r.apply_at(f, MultimodalPositions{rows, map}, 1);
  EXPECT_EQ(e, f);
}

TEST(ComponentRope, LimitsStopBeforeAnyAccess) {
  auto r = Rope::make(4, 3, 10000.0f);
  auto v = seq(4);
  EXPECT_THROW(r.apply_row(v, 3), Panic);
  std::vector<float> short_v(3);
  EXPECT_THROW(r.apply_row(short_v, 0), Panic);
  const std::vector<size_t> pos = {0};
  EXPECT_THROW(r.apply_at(v, std::span<const size_t>(pos), 1), Panic);
  const std::vector<std::array<uint32_t, 3>> rows = {{0, 0, 0}};
  const std::vector<uint8_t> bad = {3};
  EXPECT_THROW(r.apply_at(v, MultimodalPositions{rows, bad}, 0), Panic);
  // Empty tables: nothing happens.
  auto e = Rope::make(1, 10, 10000.0f);
  EXPECT_EQ(e.half, 0u);
  e.apply_row(v, 100);
}

}  // namespace
}  // namespace quorvane::backend::components

// Rotary tables, the sparse-attention reference top-k and the cost trace.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "backend/core/dsa_indexer.h"
#include "backend/core/optrace.h"
#include "backend/core/rope.h"

namespace quorvane::backend {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(Rope, PlainInverseFrequencies) {
  auto f = rope::inv_freq(64, std::nullopt, 10000.0f);
  ASSERT_EQ(f.size(), 32u);
  EXPECT_EQ(f[0], 1.0f);
  EXPECT_EQ(f[1], 1.0f / powf(10000.0f, 2.0f / 64.0f));
  EXPECT_FLOAT_EQ(f[1], static_cast<float>(std::pow(10000.0, -1.0 / 32)));
  EXPECT_FLOAT_EQ(f[31], static_cast<float>(std::pow(10000.0, -62.0 / 64)));
  EXPECT_TRUE(rope::inv_freq(1, std::nullopt, 10000.0f).empty());
  EXPECT_EQ(rope::inv_freq(5, std::nullopt, 10000.0f).size(), 2u);
}

TEST(Rope, YarnBlendsAndNeverDividesByZero) {
  // Both correction dimensions round to 0: high moves to 0.001, so pair 0
  // keeps its frequency and every later pair is divided by the factor.
  models::YarnSpec y;
  y.factor = 4.0f;
  y.original_max_position_embeddings = 4096;
  y.beta_fast = 700.0f;
  y.beta_slow = 700.0f;
  auto f = rope::inv_freq(64, y, 10000.0f);
  ASSERT_EQ(f.size(), 32u);
  for (float v : f) EXPECT_TRUE(std::isfinite(v));
  EXPECT_EQ(f[0], 1.0f);
  EXPECT_EQ(f[5], static_cast<float>(1.0 / (std::pow(10000.0, 10.0 / 64) * 4.0)));
  // Typical settings: fast pairs kept, slow pairs divided by the factor.
  y.beta_fast = 32.0f;
  y.beta_slow = 1.0f;
  auto g = rope::inv_freq(128, y, 1e6f);
  auto plain = rope::inv_freq(128, std::nullopt, 1e6f);
  EXPECT_FLOAT_EQ(g[0], plain[0]);
  EXPECT_FLOAT_EQ(g[63], plain[63] / 4.0f);
}

TEST(Rope, MropeAxes) {
  auto axes = rope::mrope_axes({24, 20, 20}, 64);
  ASSERT_TRUE(axes);
  std::array<int, 3> count{};
  for (size_t i = 0; i < 64; ++i) {
    const uint8_t want = (i % 3 == 1 && i <= 58) ? 1 : (i % 3 == 2 && i <= 59) ? 2 : 0;
    EXPECT_EQ((*axes)[i], want) << i;
    ++count[(*axes)[i]];
  }
  EXPECT_EQ(count, (std::array<int, 3>{24, 20, 20}));
  for (size_t i = 60; i < 64; ++i) EXPECT_EQ((*axes)[i], 0) << i;
  auto bad = rope::mrope_axes({24, 20, 20}, 60);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "backend i/o: mrope_section [24, 20, 20] covers 64 frequency pairs, the model rotates "
            "60");
}

TEST(QwenVision, InverseFrequenciesAndMergeOrder) {
  auto f = qwen_vision::vision_inv_freq(80);
  ASSERT_EQ(f.size(), 20u);
  EXPECT_EQ(f[0], 1.0f);
  EXPECT_EQ(f[3], 1.0f / powf(10000.0f, 6.0f / 40.0f));
  using P = std::pair<size_t, size_t>;
  auto order = qwen_vision::merge_window_order(2, 4, 4);
  ASSERT_EQ(order.size(), 16u);
  EXPECT_EQ(
      std::vector<P>(order.begin(), order.begin() + 9),
      (std::vector<P>{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 0}}));
  auto [c, s] = qwen_vision::rope_table({1.0f, 0.5f}, 2, 2, 2);
  ASSERT_EQ(c.size(), 4u * 4u);
  // Position (1, 0) is third: cos(1 r), cos(0.5 r), cos(1 c), cos(0.5 c).
  EXPECT_EQ(std::vector<float>(c.begin() + 8, c.begin() + 12),
            (std::vector<float>{cosf(1.0f), cosf(0.5f), 1.0f, 1.0f}));
  EXPECT_EQ(s[9], sinf(0.5f));
}

TEST(QwenVision, LinspaceAndPositionCorners) {
  using C = qwen_vision::Corner;
  EXPECT_EQ(qwen_vision::linspace_corners(48, 1), (std::vector<C>{{0, 1, 0.0f}}));
  EXPECT_EQ(qwen_vision::linspace_corners(1, 1), (std::vector<C>{{0, 0, 0.0f}}));
  EXPECT_TRUE(qwen_vision::linspace_corners(4, 0).empty());
  EXPECT_EQ(qwen_vision::linspace_corners(4, 7), (std::vector<C>{{0, 1, 0.0f},
                                                                 {0, 1, 0.5f},
                                                                 {1, 2, 0.0f},
                                                                 {1, 2, 0.5f},
                                                                 {2, 3, 0.0f},
                                                                 {2, 3, 0.5f},
                                                                 {3, 3, 0.0f}}));
  // A 4 x 4 table resampled to a 2 x 2 grid with merge 2: the grid's corners.
  auto pc = qwen_vision::pos_corners(4, 2, 2, 2);
  ASSERT_EQ(pc.size(), 4u);
  EXPECT_EQ(pc[0][0], (std::pair<size_t, float>{0, 1.0f}));
  EXPECT_EQ(pc[3][0], (std::pair<size_t, float>{15, 1.0f}));
  EXPECT_EQ(pc[1][1], (std::pair<size_t, float>{3, 0.0f}));
  for (const auto& group : pc) {
    float sum = 0;
    for (const auto& [idx, w] : group) {
      EXPECT_LT(idx, 16u);
      sum += w;
    }
    EXPECT_FLOAT_EQ(sum, 1.0f);
  }
}

TEST(DsaIndexer, ReferenceTopK) {
  const std::vector<float> s = {0.5f, kNaN, 0.9f, kInf, 0.9f};
  using V = std::vector<uint32_t>;
  EXPECT_EQ(dsa_indexer::reference_topk(s, 2), (V{2, 4}));
  EXPECT_EQ(dsa_indexer::reference_topk(s, 1), (V{2}));
  EXPECT_EQ(dsa_indexer::reference_topk(s, 10), (V{0, 2, 4}));
  EXPECT_EQ(dsa_indexer::reference_topk(s, 0), V{});
  EXPECT_EQ(dsa_indexer::reference_topk({}, 3), V{});
  const std::vector<float> bad = {kNaN, -kInf, kInf};
  EXPECT_EQ(dsa_indexer::reference_topk(bad, 3), V{});
  const std::vector<float> desc = {3, 2, 1};
  EXPECT_EQ(dsa_indexer::reference_topk(desc, 2), (V{0, 1}));
  // Many ties: the lowest positions win.
  std::vector<float> flat(1000, 1.0f);
  flat[700] = 2.0f;
  EXPECT_EQ(dsa_indexer::reference_topk(flat, 3), (V{0, 1, 700}));
}

TEST(OpCost, GatherMatmul) {
  auto c = OpCost::gather_matmul(3, 2, 4096, 1024, 64, false, 5, 1);
  EXPECT_EQ(c.bytes_read, 12'595'200u);
  EXPECT_EQ(c.bytes_written, 12'288u);
  EXPECT_EQ(c.flops, 50'331'648u);
  EXPECT_EQ(c.dims, (std::vector<uint64_t>{3, 2, 4096, 1024}));
  EXPECT_EQ(c.dtype, 5);
  EXPECT_EQ(c.kind, 5);
  // Read once: min(experts, rows) matrices.
  EXPECT_EQ(OpCost::gather_matmul(3, 2, 4096, 1024, 4, true, 5, 1).bytes_read,
            4u * 2'097'152u + 12'288u);
  // Weight bits beyond 64 bits saturate instead of wrapping: 2^64 - 1 bits
  // round up to 2^61 bytes, plus 2^45 input bits.
  auto big = OpCost::gather_matmul(1, 1, uint64_t{1} << 40, uint64_t{1} << 40, 1, false, 0, 0);
  EXPECT_EQ(big.bytes_read, (uint64_t{1} << 61) + (uint64_t{1} << 42));
  auto huge = OpCost::gather_matmul(1u << 31, 1u << 31, uint64_t{1} << 40, 8, 1, false, 0, 0);
  EXPECT_EQ(huge.bytes_written, (uint64_t{1} << 61));
}

TEST(OpTrace, SwitchAndAccounting) {
  for (const char* on : {"1", "true"}) EXPECT_TRUE(optrace::internal::switch_on(on));
  for (const char* off : {"yes", "TRUE", "2", "", " 1"}) {
    EXPECT_FALSE(optrace::internal::switch_on(off)) << off;
  }
  EXPECT_FALSE(optrace::internal::switch_on(nullptr));

  optrace::Snapshot t;
  auto a = OpCost::gather_matmul(3, 2, 64, 32, 8, false, 5, 1);
  auto b = OpCost::gather_matmul(4, 2, 64, 32, 8, false, 1, 1);
  optrace::internal::add(t, "moe", a);
  optrace::internal::add(t, "moe", a);
  EXPECT_TRUE(t.entries["moe"].dims.has_value());
  optrace::internal::add(t, "moe", b);
  const auto& e = t.entries["moe"];
  EXPECT_EQ(e.calls, 3u);
  EXPECT_EQ(e.flops, 2 * a.flops + b.flops);
  EXPECT_FALSE(e.dims.has_value());
  EXPECT_EQ(t.dtype_changes["moe"], (std::pair<uint8_t, uint8_t>{5, 1}));
  EXPECT_TRUE(t.kind_changes.empty());
  // With the switch off (the test environment), noting keeps nothing.
  if (!optrace::enabled()) {
    optrace::note_cost("x", a);
    EXPECT_TRUE(optrace::snapshot().entries.empty());
  }
}

}  // namespace
}  // namespace quorvane::backend

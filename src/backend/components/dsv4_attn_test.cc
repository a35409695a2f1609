#include "backend/components/dsv4_attn.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvane::backend::components {
namespace {

std::vector<float> wave(size_t n, float scale, float phase) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i) * 0.61f + phase) * scale;
  return v;
}

primitives::Linear lin(size_t in, size_t out, float phase) {
  auto l = primitives::Linear::zeros(in, out);
  l.weight = wave(in * out, 0.4f, phase);
  return l;
}

// A small attention layer: hidden 6, two heads of width 4, rotary width 2.
V4Attn layer(LongRange lr, size_t window) {
  V4Attn a;
  a.q_a = lin(6, 5, 0.1f);
  a.q_a_norm = primitives::RmsNorm::unit(5, 1e-6f);
  a.q_b = lin(5, 8, 0.2f);
  a.kv = lin(6, 4, 0.3f);
  a.kv_norm = primitives::RmsNorm::unit(4, 1e-6f);
  a.o_a = {lin(4, 3, 0.4f), lin(4, 3, 0.5f)};
  a.o_b = lin(6, 6, 0.6f);
  a.sinks = {0.1f, -0.2f};
  a.rope = V4Rope::make(2, 100.0f, 32);
  a.long_range = std::move(lr);
  a.n_heads = 2;
  a.head_dim = 4;
  a.o_groups = 2;
  a.o_lora_rank = 3;
  a.sliding_window = window;
  a.q_eps = 1e-6f;
  a.softmax_scale = 0.5f;
  return a;
}

V4Compressor comp(size_t channels, size_t width, size_t m, float phase) {
  return V4Compressor{wave(channels * 6, 0.5f, phase),
                      wave(channels * 6, 0.5f, phase + 1),
                      wave(m * channels, 0.2f, phase + 2),
                      std::vector<float>(width, 1.0f),
                      V4Rope::make(2, 100.0f, 32),
                      6,
                      width,
                      m,
                      1e-6f};
}

std::vector<uint64_t> iota(size_t n, uint64_t from = 0) {
  std::vector<uint64_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = from + i;
  return p;
}

TEST(V4Attn, ShortPromptOfACompressedLayerActsAsSliding) {
  const auto x = wave(2 * 6, 1.0f, 0.7f);
  auto hca = layer(HcaLong{comp(4, 4, 3, 0.9f)}, 0);
  auto sliding = layer(SlidingLong{}, 0);
  auto a = hca.forward_prefill(x, iota(2), 2);
  auto b = sliding.forward_prefill(x, iota(2), 2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

// The row at position i m sees entries 0 .. i - 1 only; the row at
// i m + m - 1 already sees entry i: changing the compressor's weights moves
// a row's output exactly when it sees an entry.
TEST(V4Attn, EntryVisibilityFollowsCompleteBlocks) {
  const size_t m = 3, rows = 6;
  const auto x = wave(rows * 6, 1.0f, 0.2f);
  auto base = layer(HcaLong{comp(4, 4, m, 0.9f)}, 2).forward_prefill(x, iota(rows), rows);
  auto other = layer(HcaLong{comp(4, 4, m, 2.9f)}, 2).forward_prefill(x, iota(rows), rows);
  ASSERT_TRUE(base && other);
  for (size_t t = 0; t < rows; ++t) {
    const bool sees = t + 1 >= m;
    std::vector<float> a(base->begin() + t * 6, base->begin() + (t + 1) * 6);
    std::vector<float> b(other->begin() + t * 6, other->begin() + (t + 1) * 6);
    EXPECT_EQ(a != b, sees) << "row " << t;
  }
}

TEST(V4Attn, SinkAndWindow) {
  const auto x = wave(4 * 6, 1.0f, 0.2f);
  auto a = layer(SlidingLong{}, 0);
  a.sinks = {80.0f, 80.0f};
  auto y = a.forward_prefill(x, iota(4), 4);
  ASSERT_TRUE(y);
  for (float v : *y) EXPECT_NEAR(v, 0.0f, 1e-6f);
  a.sinks = {-80.0f, -80.0f};
  auto low = a.forward_prefill(x, iota(4), 4);
  auto plain = layer(SlidingLong{}, 0);
  plain.sinks = {-1e30f, -1e30f};
  auto none = plain.forward_prefill(x, iota(4), 4);
  ASSERT_TRUE(low && none);
  EXPECT_EQ(*low, *none);
  // Window 1: a row's output depends only on itself.
  auto w1 = layer(SlidingLong{}, 1);
  auto all = w1.forward_prefill(x, iota(4), 4);
  auto last = w1.forward_prefill(std::span<const float>(x).subspan(18, 6), iota(1, 3), 1);
  ASSERT_TRUE(all && last);
  EXPECT_EQ(std::vector<float>(all->begin() + 18, all->end()), *last);
}

TEST(V4Attn, IndexerOrderKeepsLowerIndexOnTies) {
  const std::vector<float> s = {1.0f, 3.0f, 3.0f, std::nanf(""), 2.0f, 3.0f};
  auto order = detail::order_by_score(s);
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(order[0], 1u);
  EXPECT_EQ(order[1], 2u);
  EXPECT_EQ(order[2], 5u);
}

TEST(V4Attn, CsaTopkCoveringEveryKeyEqualsAllVisibleEntries) {
  const size_t m = 2, rows = 8;
  V4Indexer ix{comp(2 * 4, 4, m, 1.7f),
               wave(2 * 4 * 5, 0.3f, 0.1f),
               wave(2 * 6, 0.3f, 0.2f),
               5,
               2,
               4,
               16,
               1e-6f};
  auto wide = layer(CsaLong{comp(8, 4, m, 0.9f), ix}, 3);
  const auto x = wave(rows * 6, 1.0f, 0.4f);
  auto y_all = wide.forward_prefill(x, iota(rows), rows);
  ASSERT_TRUE(y_all) << y_all.error().message();
  // index_topk equal to the number of keys selects the same: every visible one.
  auto exact = wide;
  std::get<CsaLong>(exact.long_range).indexer.index_topk = rows / m;
  auto y_exact = exact.forward_prefill(x, iota(rows), rows);
  ASSERT_TRUE(y_exact);
  EXPECT_EQ(*y_exact, *y_all);
  // Selecting one key changes rows that see more than one entry.
  auto narrow = wide;
  std::get<CsaLong>(narrow.long_range).indexer.index_topk = 1;
  auto y_one = narrow.forward_prefill(x, iota(rows), rows);
  ASSERT_TRUE(y_one);
  EXPECT_EQ(std::vector<float>(y_all->begin(), y_all->begin() + 3 * 6),
            std::vector<float>(y_one->begin(), y_one->begin() + 3 * 6));
  EXPECT_NE(*y_all, *y_one);
}

TEST(V4Attn, ShapeAndPositionRefusals) {
  auto a = layer(SlidingLong{}, 0);
  const auto x = wave(6, 1.0f, 0.0f);
  auto far = a.forward_prefill(x, iota(1, 32), 1);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(),
            "backend i/o: v4 attention: position 32 beyond the rotary table of 32");
  a.sinks.pop_back();
  auto sinks = a.forward_prefill(x, iota(1), 1);
  ASSERT_FALSE(sinks);
  EXPECT_EQ(sinks.error().message(), "backend i/o: v4 attention: 1 sink logits for 2 heads");
  auto g = layer(SlidingLong{}, 0);
  g.o_groups = 0;
  EXPECT_FALSE(g.forward_prefill(x, iota(1), 1));
  auto r = layer(HcaLong{comp(4, 4, 0, 0.1f)}, 0);
  auto zero = r.forward_prefill(x, iota(1), 1);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(),
            "backend i/o: v4 attention: hca compressor compression ratio is 0");
}

}  // namespace
}  // namespace quorvane::backend::components

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "backend/components/dsv4_compress.h"
#include "backend/components/dsv4_hyper.h"
#include "backend/components/dsv4_model.h"
#include "backend/components/dsv4_rope.h"
#include "backend/components/dsv4_synth_test_util.h"
#include "base/panic.h"

namespace quorvane::backend::components {
namespace {

using components::testing::Synth;
using components::testing::synth;
using components::testing::wave;

TEST(V4Rope, TablesAndTrailingRotation) {
  auto r = V4Rope::make(4, 1000.0f, 8);
  EXPECT_EQ(r.half, 2u);
  const float inv1 = 1.0f / ::powf(1000.0f, 2.0f / 4.0f);
  float s = 0, c = 0;
  ::sincosf(inv1 * 5.0f, &s, &c);
  EXPECT_EQ(r.cos[5 * 2 + 1], c);
  EXPECT_EQ(r.sin[5 * 2 + 1], s);
  auto v = wave(10, 1.0f, 0.3f);
  const auto orig = v;
  r.apply_trailing(v, 5, false);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(v[i], orig[i]);
  EXPECT_EQ(v[8], orig[8] * c - orig[9] * s);
  EXPECT_EQ(v[9], orig[8] * s + orig[9] * c);
  r.apply_trailing(v, 5, true);
  for (size_t i = 0; i < 10; ++i) EXPECT_NEAR(v[i], orig[i], 1e-6f);
  EXPECT_THROW(r.apply_trailing(v, 8, false), Panic);
  auto none = V4Rope::make(0, 1000.0f, 8);
  EXPECT_TRUE(none.cos.empty());
  none.apply_trailing(v, 100, false);
}

TEST(V4Compress, MatvecUsesOnlyTheGivenColumns) {
  const std::vector<float> w = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(matvec(w, std::vector<float>{1, 1, 1}, 2, 3), (std::vector<float>{6, 15}));
  EXPECT_EQ(matvec(w, std::vector<float>{1, 1}, 2, 3), (std::vector<float>{3, 9}));
  EXPECT_THROW(matvec(w, std::vector<float>{1}, 3, 3), Panic);
}

// Both entry points give the same entries; the first depends only on its
// own block's second-half channels; trailing tokens give nothing.
TEST(V4Compress, PrefillAndWindowAgree) {
  const size_t m = 2, d = 4, hidden = 5, seq = 2 * m + 1;
  const auto kvw = wave(2 * d * hidden, 0.5f, 0.1f), gw = wave(2 * d * hidden, 0.7f, 1.1f);
  const auto bias = wave(m * 2 * d, 0.3f, 2.0f), norm = wave(d, 1.0f, 0.5f);
  const auto rows = wave(seq * hidden, 1.0f, 0.9f);
  auto rope = V4Rope::make(2, 100.0f, 16);
  std::vector<float> kv, g;
  for (size_t t = 0; t < seq; ++t) {
    auto x = std::span<const float>(rows).subspan(t * hidden, hidden);
    auto a = matvec(kvw, x, 2 * d, hidden), b = matvec(gw, x, 2 * d, hidden);
    kv.insert(kv.end(), a.begin(), a.end());
    g.insert(g.end(), b.begin(), b.end());
  }
  auto all = overlap_compress(kv, g, bias, norm, 1e-6f, rope, m, d, seq);
  ASSERT_EQ(all.size(), 2 * d);
  auto e0 = overlap_window(kvw, gw, bias, norm, 1e-6f, rope, m, d, hidden, std::nullopt,
                           std::span<const float>(rows).first(m * hidden), 0);
  auto e1 = overlap_window(kvw, gw, bias, norm, 1e-6f, rope, m, d, hidden,
                           std::span<const float>(rows).first(m * hidden),
                           std::span<const float>(rows).subspan(m * hidden, m * hidden), 1);
  EXPECT_EQ(std::vector<float>(all.begin(), all.begin() + d), e0);
  EXPECT_EQ(std::vector<float>(all.begin() + d, all.end()), e1);
  // Changing first-half channels of block 0 leaves entry 0 alone.
  auto kv2 = kv;
  for (size_t c = 0; c < d; ++c) kv2[c] += 5.0f;
  auto again = overlap_compress(kv2, g, bias, norm, 1e-6f, rope, m, d, seq);
  EXPECT_EQ(std::vector<float>(again.begin(), again.begin() + d), e0);
  EXPECT_NE(again, all);
  EXPECT_TRUE(overlap_compress(kv, g, bias, norm, 1e-6f, rope, m, d, m - 1).empty());
  auto nan = overlap_window(kvw, gw, bias, norm, 1e-6f, rope, 0, d, hidden, std::nullopt, rows, 0);
  ASSERT_EQ(nan.size(), d);
  EXPECT_TRUE(std::isnan(nan[0]));
}

TEST(V4Compress, EqualGatesGiveTheNormalisedMean) {
  const size_t m = 2, d = 2;
  const std::vector<float> kv = {1, 2, 3, 4, 5, 6, 7, 8};  // 2 tokens x 2d
  const std::vector<float> g(8, 0.0f), bias(m * 2 * d, 0.0f), norm = {1, 1};
  auto rope = V4Rope::make(0, 100.0f, 4);
  auto e = overlap_compress(kv, g, bias, norm, 0.0f, rope, m, d, m);
  // Own-block channels d..2d: mean of (3, 4) and (7, 8) = (5, 6), then RMS.
  const float r = 1.0f / std::sqrt((25.0f + 36.0f) / 2.0f);
  EXPECT_FLOAT_EQ(e[0], 5.0f * r);
  EXPECT_FLOAT_EQ(e[1], 6.0f * r);
}

HyperConnection hc(size_t n, size_t D, uint64_t iters, float eps) {
  HyperConnection h;
  h.hc_mult = n;
  h.hidden = D;
  h.sinkhorn_iters = iters;
  h.hc_eps = eps;
  h.norm_eps = 1e-6f;
  h.fn = wave(n * (n + 2) * n * D, 0.4f, 0.2f);
  h.base = wave(n * (n + 2), 0.5f, 1.3f);
  h.scale[0] = 0.9f;
  h.scale[1] = 1.1f;
  h.scale[2] = 1.7f;
  return h;
}

TEST(Hyper, SinkhornAndEdgeCases) {
  // n = 1: comb = (1 + eps) / (1 + 2 eps).
  auto one = hc(1, 3, 1, 0.01f);
  auto r1 = one.forward(wave(3, 1.0f, 0.0f), 1);
  EXPECT_FLOAT_EQ(r1.comb[0], 1.01f / 1.02f);
  // iters 0 and 1 agree; with eps 0 columns sum to 1; rows approach 1.
  const auto x = wave(2 * 3 * 4, 1.0f, 0.4f);
  auto a = hc(3, 4, 0, 0.0f).forward(x, 2), b = hc(3, 4, 1, 0.0f).forward(x, 2);
  EXPECT_EQ(a.comb, b.comb);
  auto many = hc(3, 4, 30, 0.0f).forward(x, 2);
  float dev_many = 0, dev_one = 0;
  for (size_t r = 0; r < 2; ++r) {
    for (size_t k = 0; k < 3; ++k) {
      float col = 0, row = 0, row1 = 0;
      for (size_t j = 0; j < 3; ++j) {
        col += many.comb[r * 9 + j * 3 + k];
        row += many.comb[r * 9 + k * 3 + j];
        row1 += b.comb[r * 9 + k * 3 + j];
      }
      EXPECT_NEAR(col, 1.0f, 1e-5f);
      dev_many = std::max(dev_many, std::fabs(row - 1.0f));
      dev_one = std::max(dev_one, std::fabs(row1 - 1.0f));
    }
  }
  EXPECT_LT(dev_many, dev_one / 2);
  // All-zero streams: mixed is 0, pre depends only on base.
  auto zero = hc(2, 3, 2, 0.1f).forward(std::vector<float>(6, 0.0f), 1);
  EXPECT_EQ(zero.mixed, std::vector<float>(3, 0.0f));
  // post 0 and comb identity keep the streams.
  const auto old = wave(2 * 3, 1.0f, 0.0f);
  auto same = stream_update(old, std::vector<float>{0, 0}, std::vector<float>{1, 0, 0, 1},
                            std::vector<float>{9, 9, 9}, 1, 2, 3);
  EXPECT_EQ(same, old);
  // Transposed application: new stream j collects column j.
  auto t = stream_update(std::vector<float>{1, 10}, std::vector<float>{0, 0},
                         std::vector<float>{0, 1, 0, 0}, std::vector<float>{0}, 1, 2, 1);
  EXPECT_EQ(t, (std::vector<float>{0, 1}));
  HyperHead head;
  head.hc_mult = 2;
  head.hidden = 3;
  head.fn = wave(2 * 6, 0.3f, 0.0f);
  head.base = {0.1f, -0.2f};
  head.scale = 1.0f;
  EXPECT_TRUE(head.forward({}, 0).empty());
}

InferConfig no_env() {
  return InferConfig::from_env([](const char*) -> const char* { return nullptr; });
}

TEST(V4Model, LoadsASyntheticShardSet) {
  auto s = synth();
  auto m = V4Model::from_named(s.spec, s.blocks, no_env());
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->blocks.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<CsaLong>(m->blocks[0].attn.long_range));
  EXPECT_TRUE(std::holds_alternative<HcaLong>(m->blocks[1].attn.long_range));
  EXPECT_TRUE(std::holds_alternative<SlidingLong>(m->blocks[2].attn.long_range));
  ASSERT_TRUE(m->blocks[0].tid2eid);
  EXPECT_FALSE(m->blocks[0].moe.router_bias);
  EXPECT_EQ((*m->blocks[0].tid2eid)[1], 1u);  // 1.9 truncated
  EXPECT_FALSE(m->blocks[1].tid2eid);
  EXPECT_TRUE(m->blocks[1].moe.router_bias);
  EXPECT_EQ(m->blocks[0].moe.router_scoring, models::RouterScoring::kSqrtSoftplus);
  EXPECT_EQ(m->blocks[0].moe.experts[0].clamp_limit, 10.0f);
  EXPECT_EQ(m->blocks[2].attn.rope.cos, V4Rope::make(4, 10000.0f, 16).cos);
  EXPECT_EQ(m->blocks[0].attn.rope.cos, V4Rope::make(4, 1000.0f, 16).cos);
}

// The prompt pass and token-by-token decoding give the same logits; the same
// prompt stepped twice with fresh caches gives the same bits.
TEST(V4Model, PrefillEqualsStepByStepDecode) {
  auto s = synth();
  auto m = V4Model::from_named(s.spec, s.blocks, no_env());
  ASSERT_TRUE(m) << m.error().message();
  const std::vector<uint32_t> prompt = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3};
  auto pre = m->prefill(prompt);
  ASSERT_TRUE(pre) << pre.error().message();
  const size_t V = m->vocab;
  for (int round = 0; round < 2; ++round) {
    V4DecodeCache caches(3);
    for (size_t p = 0; p < prompt.size(); ++p) {
      auto l = m->step(caches, prompt[p], p);
      ASSERT_TRUE(l) << l.error().message();
      for (size_t v = 0; v < V; ++v) {
        EXPECT_NEAR((*l)[v], (*pre)[p * V + v], 1e-5f * (1.0f + std::fabs((*pre)[p * V + v])))
            << "position " << p << " logit " << v;
      }
      if (round == 1 && p + 1 == prompt.size()) {
        EXPECT_EQ(*l, std::vector<float>(pre->end() - V, pre->end()));
      }
    }
    EXPECT_EQ(caches[0].blocks_done, 5u);
    EXPECT_EQ(caches[0].index_keys.size(), 5u * 6);
    EXPECT_EQ(caches[1].blocks_done, 3u);
    EXPECT_EQ(caches[1].pending.size(), 8u);
    EXPECT_EQ(caches[2].window.size(), 3u);
  }
}

TEST(V4Model, StepRefusesOutsideInput) {
  auto s = synth();
  auto m = V4Model::from_named(s.spec, s.blocks, no_env());
  ASSERT_TRUE(m);
  V4DecodeCache caches(3);
  auto tok = m->step(caches, 11, 0);
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().message(),
            "backend i/o: v4 step: token 11 outside the embedding of 11 rows");
  auto pos = m->step(caches, 1, 16);
  ASSERT_FALSE(pos);
  EXPECT_EQ(pos.error().message(),
            "backend i/o: v4 step: position 16 beyond the rotary table of 16");
  V4DecodeCache few(2);
  EXPECT_FALSE(m->step(few, 1, 0));
  EXPECT_TRUE(caches[0].window.empty());
  // A hash table too short for the token.
  auto copy = std::move(*m);
  copy.blocks[0].tid2eid->resize(4);
  auto hashed = copy.step(caches, 5, 0);
  ASSERT_FALSE(hashed);
  EXPECT_EQ(hashed.error().message(),
            "backend i/o: v4 step: token 5 outside the hash routing table of 4 entries");
}

TEST(V4Model, LoadRefusals) {
  auto s = synth();
  auto no_v4 = s.spec;
  no_v4.v4.reset();
  auto a = V4Model::from_named(no_v4, s.blocks, no_env());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "backend i/o: not a v4 spec");
  auto two = s.spec;
  two.num_blocks = 2;
  two.blocks.resize(2);
  auto b = V4Model::from_named(two, s.blocks, no_env());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "backend i/o: v4: expected 4 blocks (embed+2+head), got 5");
  auto blocks = s.blocks;
  blocks[2].tensors[0].payload = RawBlob{Bytes(std::vector<uint8_t>(8)), RawDtype::kU8};
  blocks[2].tensors.erase(blocks[2].tensors.begin() + 1, blocks[2].tensors.end());
  blocks[2].tensors[0].name = "comp.kv";
  auto c = V4Model::from_named(s.spec, blocks, no_env());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "backend i/o: tensor `comp.kv`: native raw payload unsupported by CPU");
  // A router of the wrong size is refused, not read past.
  auto short_router = s.blocks;
  for (auto& t : short_router[3].tensors)
    if (t.name == "mlp.router.w") t.payload = std::vector<float>(5, 0.0f);
  auto d = V4Model::from_named(s.spec, short_router, no_env());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "backend i/o: tensor `mlp.router.w` holds 5 values, want 8x4");
  // A scale with fewer than three values.
  auto short_scale = s.blocks;
  for (auto& t : short_scale[1].tensors)
    if (t.name == "ffn_hc.scale") t.payload = std::vector<float>(2, 1.0f);
  auto e = V4Model::from_named(s.spec, short_scale, no_env());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "backend i/o: v4: `ffn_hc.scale` holds 2 values, need at least 3");
}

TEST(V4Model, ExpertQuantisationSettings) {
  auto cfg = [](const char* bits, const char* group) {
    return InferConfig::from_env([=](const char* name) -> const char* {
      if (std::string(name) == "QUORVANE_V4_EXPERT_QUANT_BITS") return bits;
      if (std::string(name) == "QUORVANE_V4_EXPERT_QUANT_GROUP") return group;
      return nullptr;
    });
  };
  EXPECT_EQ(expert_quant_group(cfg("2", nullptr)), 256u);
  EXPECT_EQ(expert_quant_group(cfg("+2", "64")), 64u);
  EXPECT_EQ(expert_quant_group(cfg("02", "x")), 256u);
  EXPECT_EQ(expert_quant_group(cfg("2 ", "64")), std::nullopt);
  EXPECT_EQ(expert_quant_group(cfg("4", "64")), std::nullopt);
  EXPECT_EQ(expert_quant_group(cfg(nullptr, "64")), std::nullopt);
  auto s = synth();
  auto m = V4Model::from_named(s.spec, s.blocks, cfg("2", "8"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->blocks[0].moe.experts[0].gate_proj.two_bit);
  EXPECT_FALSE(m->blocks[0].moe.shared[0].gate_proj.two_bit);
  V4DecodeCache caches(3);
  EXPECT_TRUE(m->step(caches, 1, 0));
}

TEST(V4Model, Bf16ProjectionsExpand) {
  cpu::Linear l = cpu::Linear::init(0, 1, 2);
  BlockParams b;
  // 1.0 = 0x3F80, then an odd trailing byte: the second value is 0.
  b.tensors.push_back(NamedTensor{
      "w", {2}, QuantBlob{Bytes(std::vector<uint8_t>{0x80, 0x3F, 0x40}), 2, QuantScheme::kBf16}});
  ASSERT_TRUE(load_proj(l, b, "w"));
  EXPECT_EQ(l.weight, (std::vector<float>{1.0f, 0.0f}));
}

}  // namespace
}  // namespace quorvane::backend::components

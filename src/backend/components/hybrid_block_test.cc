#include "backend/components/hybrid_block.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "backend/components/fixture_test_util.h"
#include "base/panic.h"

namespace quorvane::backend::components {
namespace {

using testing::close;
using testing::Fixture;
using testing::fixture;

Linear lin(const Fixture& f, const std::string& key, size_t in, size_t out) {
  auto l = Linear::zeros(in, out);
  l.weight = f.f32(key);
  EXPECT_EQ(l.weight.size(), in * out) << key;
  return l;
}
RmsNorm norm(const Fixture& f, const std::string& key, size_t dim) {
  auto n = RmsNorm::unit(dim, 1e-6f);
  n.gamma = f.f32(key);
  return n;
}

struct Built {
  HybridBlock block;
  bool linear;
};

Built build(const Fixture& f) {
  const size_t hidden = f.u("hidden"), inter = f.u("inter");
  const bool linear = f.params.at("kind") == "gdn";
  models::ArchSpec spec;
  spec.hidden_dim = static_cast<uint32_t>(hidden);
  spec.intermediate_size = static_cast<uint32_t>(inter);
  spec.num_blocks = 1;
  models::BlockSpec bs;
  bs.attention = linear ? models::AttentionKind::kGatedDeltaNet : models::AttentionKind::kStandard;
  spec.blocks = {bs};
  Layer layer;
  layer.input_norm = norm(f, "input_norm", hidden);
  layer.post_norm = norm(f, "post_norm", hidden);
  Rope rope = Rope::make(1, 1, 10000.0f);
  if (linear) {
    LinearAttnMixer m;
    m.num_v_heads = static_cast<uint32_t>(f.u("nv"));
    m.num_k_heads = static_cast<uint32_t>(f.u("nk"));
    m.head_k_dim = static_cast<uint32_t>(f.u("dk"));
    m.head_v_dim = static_cast<uint32_t>(f.u("dv"));
    m.conv_kernel = static_cast<uint32_t>(f.u("K"));
    m.in_qkv = lin(f, "in_qkv", hidden, m.conv_dim());
    m.in_z = lin(f, "in_z", hidden, m.value_dim());
    m.in_b = lin(f, "in_b", hidden, m.num_v_heads);
    m.in_a = lin(f, "in_a", hidden, m.num_v_heads);
    m.out = lin(f, "out", m.value_dim(), hidden);
    m.conv.value = f.f32("conv");
    m.a_log.value = f.f32("A_log");
    m.dt_bias.value = f.f32("dt_bias");
    m.norm = norm(f, "norm", m.head_v_dim);
    layer.mixer = std::move(m);
  } else {
    FullAttnMixer m;
    m.num_heads = f.u("H");
    m.num_kv_heads = f.u("Hk");
    m.head_dim = f.u("d");
    m.q_proj = lin(f, "q_proj", hidden, m.num_heads * m.head_dim * 2);
    m.k_proj = lin(f, "k_proj", hidden, m.num_kv_heads * m.head_dim);
    m.v_proj = lin(f, "v_proj", hidden, m.num_kv_heads * m.head_dim);
    m.o_proj = lin(f, "o_proj", m.num_heads * m.head_dim, hidden);
    m.q_norm = norm(f, "q_norm", m.head_dim);
    m.k_norm = norm(f, "k_norm", m.head_dim);
    rope = Rope::make(m.head_dim, 64, 10000.0f);
    layer.mixer = std::move(m);
  }
  auto mlp = Layer::build_mlp(spec, 0);
  EXPECT_TRUE(mlp);
  auto& d = std::get<DenseHybridMlp>(*mlp);
  EXPECT_EQ(d.gate.out_dim, inter);
  d.gate = lin(f, "gate", hidden, inter);
  d.fc1 = lin(f, "fc1", hidden, inter);
  d.fc2 = lin(f, "fc2", inter, hidden);
  layer.mlp = std::move(*mlp);
  return Built{HybridBlock(spec, std::move(layer), rope, 0), linear};
}

// Every gradient of the block against torch autograd of a naive reference.
TEST(HybridBlock, TrainingForwardAndBackwardMatchTorch) {
  for (const char* name : {"gated_delta_block", "full_attention_block"}) {
    SCOPED_TRACE(name);
    const auto& f = fixture(name);
    auto [block, linear] = build(f);
    const size_t B = f.u("batch"), T = f.u("seq");
    auto y = block.forward_train(f.f32("x"), B, T);
    EXPECT_TRUE(close(y, f.f64("y")));
    auto dx = block.backward(f.f32("dy"), B, T);
    EXPECT_TRUE(close(dx, f.f64("dx"), 1e-4, 1e-3));
    auto& L = block.layer();
    auto g = [&](const std::vector<float>& got, const char* key) {
      EXPECT_TRUE(close(got, f.f64(std::string("d_") + key), 1e-4, 1e-3)) << key;
    };
    g(L.input_norm.grad, "input_norm");
    g(L.post_norm.grad, "post_norm");
    auto& d = std::get<DenseHybridMlp>(L.mlp);
    g(d.gate.grad, "gate");
    g(d.fc1.grad, "fc1");
    g(d.fc2.grad, "fc2");
    if (linear) {
      auto& m = std::get<LinearAttnMixer>(L.mixer);
      g(m.in_qkv.grad, "in_qkv");
      g(m.in_z.grad, "in_z");
      g(m.in_b.grad, "in_b");
      g(m.in_a.grad, "in_a");
      g(m.out.grad, "out");
      g(m.conv.grad, "conv");
      g(m.a_log.grad, "A_log");
      g(m.dt_bias.grad, "dt_bias");
      g(m.norm.grad, "norm");
    } else {
      auto& m = std::get<FullAttnMixer>(L.mixer);
      g(m.q_proj.grad, "q_proj");
      g(m.k_proj.grad, "k_proj");
      g(m.v_proj.grad, "v_proj");
      g(m.o_proj.grad, "o_proj");
      g(m.q_norm.grad, "q_norm");
      g(m.k_norm.grad, "k_norm");
    }
  }
}

// Serving in chunks of 2, 1 and 2 tokens equals one five-token call and the
// training forward of the same row, and leaves the same cache.
TEST(HybridBlock, ChunkedInferenceEqualsOneShot) {
  for (const char* name : {"gated_delta_block", "full_attention_block"}) {
    SCOPED_TRACE(name);
    const auto& f = fixture(name);
    auto one = build(f).block;
    auto chunked = build(f).block;
    const size_t T = f.u("seq"), hidden = f.u("hidden");
    auto x = f.f32("x");
    x.resize(T * hidden);
    std::vector<size_t> pos(T);
    std::iota(pos.begin(), pos.end(), size_t{0});
    auto full = one.forward_infer_at(x, 1, T, std::span<const size_t>(pos));
    ASSERT_TRUE(full);
    std::vector<float> parts;
    size_t at = 0;
    for (size_t n : {2, 1, 2}) {
      std::vector<size_t> p(pos.begin() + at, pos.begin() + at + n);
      auto y = chunked.forward_infer_at(std::span<const float>(x).subspan(at * hidden, n * hidden),
                                        1, n, std::span<const size_t>(p));
      ASSERT_TRUE(y);
      parts.insert(parts.end(), y->begin(), y->end());
      at += n;
    }
    std::vector<double> want(full->begin(), full->end());
    EXPECT_TRUE(close(parts, want, 1e-5, 1e-5));
    auto train = build(f).block.forward_train(x, 1, T);
    EXPECT_TRUE(close(train, want, 1e-5, 1e-5));
    if (const auto* lc = std::get_if<LinearCache>(&one.cache())) {
      const auto& lc2 = std::get<LinearCache>(chunked.cache());
      EXPECT_EQ(lc->conv_state, lc2.conv_state);
      std::vector<double> s(lc->recurrent.begin(), lc->recurrent.end());
      EXPECT_TRUE(close(lc2.recurrent, s, 1e-6, 1e-5));
    } else {
      EXPECT_EQ(std::get<FullCache>(chunked.cache()).len, T);
    }
  }
}

TEST(HybridBlock, ConvolutionStateKeepsLastRows) {
  const auto& f = fixture("gated_delta_block");
  auto b = build(f).block;
  const size_t hidden = f.u("hidden");
  auto x = f.f32("x");
  const std::vector<size_t> pos = {0, 1};
  ASSERT_TRUE(b.forward_infer_at(std::span<const float>(x).first(2 * hidden), 1, 2,
                                 std::span<const size_t>(pos)));
  const auto& m = std::get<LinearAttnMixer>(b.layer().mixer);
  const size_t cd = m.conv_dim();
  auto xn = b.layer().input_norm.forward(std::span<const float>(x).first(2 * hidden), 2);
  auto qkv = m.in_qkv.forward(xn, 2);
  const auto& st = std::get<LinearCache>(b.cache()).conv_state;
  ASSERT_EQ(st.size(), 3 * cd);
  for (size_t c = 0; c < cd; ++c) EXPECT_EQ(st[c], 0.0f);
  EXPECT_EQ(std::vector<float>(st.begin() + cd, st.end()), qkv);
}

TEST(HybridBlock, RefusalsLeaveTheCache) {
  const auto& f = fixture("full_attention_block");
  auto b = build(f).block;
  const std::vector<float> x(2 * f.u("hidden"), 0.5f);
  const std::vector<size_t> pos = {0, 1};
  auto batch = b.forward_infer_at(x, 2, 1, std::span<const size_t>(pos));
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(),
            "kernel not implemented on this backend: qwen35: batch>1 inference");
  const std::vector<std::array<uint32_t, 3>> rows = {{0, 0, 0}};
  const std::vector<uint8_t> map = {0, 0};
  auto mm = b.forward_infer_at(x, 1, 2, MultimodalPositions{rows, map});
  ASSERT_FALSE(mm);
  EXPECT_EQ(mm.error().message(), "backend i/o: qwen35: 1 multimodal RoPE positions for 2 tokens");
  const std::vector<size_t> far = {0, 64};
  auto beyond = b.forward_infer_at(x, 1, 2, std::span<const size_t>(far));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(),
            "backend i/o: qwen35: position 64 beyond the rotary table of 64 positions");
  auto few = b.forward_infer_at(x, 1, 2, std::span<const size_t>(pos).first(1));
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().message(), "backend i/o: qwen35: 1 positions for 2 tokens");
  const std::vector<std::array<uint32_t, 3>> mm_rows = {{0, 0, 0}, {1, 1, 70}};
  const std::vector<uint8_t> mm_map = {0, 2};
  auto mm_far = b.forward_infer_at(x, 1, 2, MultimodalPositions{mm_rows, mm_map});
  ASSERT_FALSE(mm_far);
  EXPECT_EQ(mm_far.error().message(),
            "backend i/o: qwen35: position 70 beyond the rotary table of 64 positions");
  EXPECT_EQ(std::get<FullCache>(b.cache()).len, 0u);
  // A single cached token: the softmax weight is 1.
  const std::vector<size_t> p0 = {0};
  ASSERT_TRUE(b.forward_infer_at(std::span<const float>(x).first(f.u("hidden")), 1, 1,
                                 std::span<const size_t>(p0)));
  EXPECT_EQ(std::get<FullCache>(b.cache()).len, 1u);
}

TEST(HybridBlock, BackwardWithoutForwardStops) {
  auto b = build(fixture("gated_delta_block")).block;
  std::vector<float> g(8 * 5, 1.0f);
  try {
    b.backward(g, 1, 5);
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "hybrid backward without forward");
  }
}

// Two passes before a step sum their raw-vector gradients; a frozen mixer
// leaves them alone but still returns the same input gradient.
TEST(HybridBlock, GradientsAccumulateAndFrozenRawVectorsStay) {
  const auto& f = fixture("gated_delta_block");
  const size_t B = f.u("batch"), T = f.u("seq");
  auto once = build(f).block;
  once.forward_train(f.f32("x"), B, T);
  auto dx1 = once.backward(f.f32("dy"), B, T);
  const auto& m1 = std::get<LinearAttnMixer>(once.layer().mixer);
  auto twice = build(f).block;
  for (int i = 0; i < 2; ++i) {
    twice.forward_train(f.f32("x"), B, T);
    twice.backward(f.f32("dy"), B, T);
  }
  const auto& m2 = std::get<LinearAttnMixer>(twice.layer().mixer);
  auto doubled = [](const std::vector<float>& v) {
    std::vector<double> d;
    for (float x : v) d.push_back(2.0 * x);
    return d;
  };
  ASSERT_FALSE(m1.conv.grad.empty());
  EXPECT_TRUE(close(m2.conv.grad, doubled(m1.conv.grad), 1e-5, 1e-5));
  EXPECT_TRUE(close(m2.a_log.grad, doubled(m1.a_log.grad), 1e-5, 1e-5));
  EXPECT_TRUE(close(m2.dt_bias.grad, doubled(m1.dt_bias.grad), 1e-5, 1e-5));
  auto frozen = build(f).block;
  std::get<LinearAttnMixer>(frozen.layer().mixer).frozen = true;
  frozen.forward_train(f.f32("x"), B, T);
  auto dx2 = frozen.backward(f.f32("dy"), B, T);
  EXPECT_EQ(dx1, dx2);
  const auto& m3 = std::get<LinearAttnMixer>(frozen.layer().mixer);
  EXPECT_TRUE(m3.conv.grad.empty());
  EXPECT_TRUE(m3.a_log.grad.empty());
  // AdamW moves the stepped raw vectors only.
  cpu::OptimizerStepParams p;
  p.step = 1;
  p.lr = 0.01f;
  const auto conv_before = m3.conv.value;
  frozen.adamw_step(p);
  EXPECT_EQ(std::get<LinearAttnMixer>(frozen.layer().mixer).conv.value, conv_before);
  const auto a_before = m1.a_log.value;
  once.adamw_step(p);
  EXPECT_NE(std::get<LinearAttnMixer>(once.layer().mixer).a_log.value, a_before);
}

TEST(HybridBlock, LoraListingAndMoeBuilder) {
  auto b = build(fixture("gated_delta_block")).block;
  EXPECT_TRUE(b.lora_adapters_mut().empty());
  auto& m = std::get<LinearAttnMixer>(b.layer().mixer);
  m.in_z.lora = cpu::LoraAdapter::init(1, m.in_z.in_dim, m.in_z.out_dim, 2, 4.0f);
  m.out.lora = cpu::LoraAdapter::init(2, m.out.in_dim, m.out.out_dim, 2, 4.0f);
  auto list = b.lora_adapters_mut();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_STREQ(list[0].first, "linear.in_z_lora");
  EXPECT_STREQ(list[1].first, "linear.out_lora");

  models::ArchSpec spec;
  spec.hidden_dim = 8;
  spec.mlp_ratio = 2;
  models::BlockSpec bs;
  bs.moe = models::MoeConfig{4, 5};
  spec.blocks = {bs};
  auto bad = Layer::build_mlp(spec, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "backend i/o: MoE experts_per_token 5 invalid for num_experts 4");
  spec.blocks[0].moe = models::MoeConfig{4, 2};
  auto good = Layer::build_mlp(spec, 0);
  ASSERT_TRUE(good);
  EXPECT_EQ(std::get<std::unique_ptr<cpu::MoeMlp>>(*good)->num_experts(), 4u);
}

}  // namespace
}  // namespace quorvane::backend::components

namespace quorvane::backend::components {
namespace {

// A gated-delta block whose feed-forward part is a mixture of experts: the
// training backward agrees with central differences of the training forward
// and chunked serving equals one call.
TEST(HybridBlock, MixtureOfExpertsFeedForward) {
  const auto& f = testing::fixture("gated_delta_block");
  auto built = build(f).block;
  models::ArchSpec spec;
  spec.hidden_dim = static_cast<uint32_t>(f.u("hidden"));
  spec.mlp_ratio = 1;
  spec.intermediate_size = 6;
  models::BlockSpec bs;
  bs.attention = models::AttentionKind::kGatedDeltaNet;
  bs.moe = models::MoeConfig{3, 2};
  spec.blocks = {bs};
  auto mlp = Layer::build_mlp(spec, 0);
  ASSERT_TRUE(mlp);
  Layer layer = std::move(built.layer());
  layer.mlp = std::move(*mlp);
  HybridBlock b(spec, std::move(layer), Rope::make(1, 1, 10000.0f), 0);
  const size_t T = 4, D = f.u("hidden");
  auto x = f.f32("x");
  x.resize(T * D);
  auto dy = f.f32("dy");
  dy.resize(T * D);
  b.forward_train(x, 1, T);
  auto dx = b.backward(dy, 1, T);
  ASSERT_EQ(dx.size(), T * D);
  const std::vector<size_t> zeros(T);
  auto loss = [&](std::vector<float> xv) {
    auto y = b.forward_infer_at(xv, 1, T, std::span<const size_t>(zeros));
    b.reset_kv();
    double s = 0;
    for (size_t i = 0; i < y->size(); ++i) s += static_cast<double>((*y)[i]) * dy[i];
    return s;
  };
  for (size_t i : {0u, 5u, 13u, 30u}) {
    auto p = x, m = x;
    p[i] += 1e-2f;
    m[i] -= 1e-2f;
    const double fd = (loss(p) - loss(m)) / (static_cast<double>(p[i]) - m[i]);
    EXPECT_NEAR(dx[i], fd, 2e-2 * (1.0 + std::fabs(fd))) << i;
  }
  std::vector<size_t> pos(T);
  auto one = b.forward_infer_at(x, 1, T, std::span<const size_t>(pos));
  b.reset_kv();
  ASSERT_TRUE(one);
  auto first = b.forward_infer_at(std::span<const float>(x).first(D), 1, 1,
                                  std::span<const size_t>(pos).first(1));
  auto rest = b.forward_infer_at(std::span<const float>(x).subspan(D), 1, T - 1,
                                 std::span<const size_t>(pos).first(T - 1));
  ASSERT_TRUE(first && rest);
  first->insert(first->end(), rest->begin(), rest->end());
  EXPECT_TRUE(testing::close(*first, std::vector<double>(one->begin(), one->end()), 1e-5, 1e-5));
  EXPECT_TRUE(b.lora_adapters_mut().empty());
}

}  // namespace
}  // namespace quorvane::backend::components

namespace quorvane::backend::components {
namespace {

// One token: the convolution backward reaches only the newest tap, and a
// full-attention token attending to itself alone sends nothing to its keys
// or queries (only the value and gate paths carry gradient).
TEST(HybridBlock, SingleTokenBackward) {
  {
    const auto& f = testing::fixture("gated_delta_block");
    auto b = build(f).block;
    const size_t D = f.u("hidden");
    b.forward_train(std::span<const float>(f.f32("x")).first(D), 1, 1);
    b.backward(std::span<const float>(f.f32("dy")).first(D), 1, 1);
    const auto& m = std::get<LinearAttnMixer>(b.layer().mixer);
    const size_t K = m.conv_kernel;
    bool newest_moves = false;
    for (size_t c = 0; c < m.conv_dim(); ++c) {
      for (size_t j = 0; j + 1 < K; ++j) EXPECT_EQ(m.conv.grad[c * K + j], 0.0f);
      newest_moves = newest_moves || m.conv.grad[c * K + K - 1] != 0.0f;
    }
    EXPECT_TRUE(newest_moves);
  }
  {
    const auto& f = testing::fixture("full_attention_block");
    auto b = build(f).block;
    const size_t D = f.u("hidden");
    b.forward_train(std::span<const float>(f.f32("x")).first(D), 1, 1);
    b.backward(std::span<const float>(f.f32("dy")).first(D), 1, 1);
    const auto& m = std::get<FullAttnMixer>(b.layer().mixer);
    for (float g : m.k_proj.grad) EXPECT_EQ(g, 0.0f);
    const size_t d = m.head_dim, w = m.q_proj.out_dim;
    bool gate_moves = false, v_moves = false;
    for (size_t i = 0; i < m.q_proj.in_dim; ++i) {
      for (size_t h = 0; h < m.num_heads; ++h) {
        for (size_t j = 0; j < d; ++j) {
          EXPECT_EQ(m.q_proj.grad[i * w + h * 2 * d + j], 0.0f);
          gate_moves = gate_moves || m.q_proj.grad[i * w + h * 2 * d + d + j] != 0.0f;
        }
      }
    }
    for (float g : m.v_proj.grad) v_moves = v_moves || g != 0.0f;
    EXPECT_TRUE(gate_moves);
    EXPECT_TRUE(v_moves);
  }
}

}  // namespace
}  // namespace quorvane::backend::components

#include "backend/components/mla_block.h"

#include <gtest/gtest.h>

#include <cmath>

#include "backend/components/fixture_test_util.h"
#include "base/panic.h"

namespace quorvane::backend::components {
namespace {

using testing::close;
using testing::Fixture;
using testing::fixture;

models::ArchSpec mla_spec(const Fixture& f) {
  models::ArchSpec spec;
  spec.hidden_dim = static_cast<uint32_t>(f.u("hidden"));
  spec.num_heads = static_cast<uint32_t>(f.u("n_heads"));
  spec.max_seq_len = 16;
  spec.num_blocks = 2;
  models::MlaSpec m;
  if (f.u("q_lora_rank") != 0) m.q_lora_rank = static_cast<uint32_t>(f.u("q_lora_rank"));
  m.kv_lora_rank = static_cast<uint32_t>(f.u("kv_lora_rank"));
  m.qk_nope_head_dim = static_cast<uint32_t>(f.u("nope"));
  m.qk_rope_head_dim = static_cast<uint32_t>(f.u("rope"));
  m.v_head_dim = static_cast<uint32_t>(f.u("v_head_dim"));
  spec.mla = m;
  return spec;
}

void set(primitives::Linear& l, const Fixture& f, const std::string& key) {
  l.weight = f.f32(key);
  ASSERT_EQ(l.weight.size(), l.in_dim * l.out_dim) << key;
}

MlaBlock build(const Fixture& f, const models::ArchSpec& spec, size_t layer = 0,
               std::shared_ptr<SharedSelection> sel = nullptr) {
  auto a = MlaAttn::init(spec, layer, 99, 1e-6f, std::move(sel));
  EXPECT_TRUE(a);
  const size_t hidden = f.u("hidden"), inter = f.u("inter");
  if (a->has_query_latent()) {
    set(*a->q_a, f, "q_a");
    a->q_a_norm->gamma = f.f32("q_a_norm");
    set(a->q_proj, f, "q_b");
  } else {
    set(a->q_proj, f, "q_proj");
  }
  set(a->kv_a, f, "kv_a");
  a->kv_a_norm.gamma = f.f32("kv_a_norm");
  set(a->kv_b, f, "kv_b");
  set(a->o_proj, f, "o_proj");
  auto sw = cpu::SwigluMlp::init_dim(5, hidden, inter);
  sw.gate_proj.weight = f.f32("gate_proj");
  sw.up_proj.weight = f.f32("up_proj");
  sw.down_proj.weight = f.f32("down_proj");
  auto n1 = cpu::Norm::with_eps(true, hidden, 1e-5f);
  std::get<cpu::RmsNorm>(n1.kind).gamma = f.f32("norm1");
  auto n2 = cpu::Norm::with_eps(true, hidden, 1e-5f);
  std::get<cpu::RmsNorm>(n2.kind).gamma = f.f32("norm2");
  return MlaBlock{std::move(*a), cpu::Mlp{std::move(sw)}, std::move(n1), std::move(n2)};
}

TEST(MlaBlock, TrainingForwardAndBackwardMatchTorch) {
  for (const char* name : {"mla_with_query_latent", "mla_without_query_latent"}) {
    SCOPED_TRACE(name);
    const auto& f = fixture(name);
    auto b = build(f, mla_spec(f));
    const size_t B = f.u("batch"), T = f.u("seq");
    auto y = b.forward_train(f.f32("x"), B, T);
    EXPECT_TRUE(close(y, f.f64("y")));
    auto dx = b.backward(f.f32("dy"));
    EXPECT_TRUE(close(dx, f.f64("dx"), 1e-4, 1e-3));
    auto g = [&](const std::vector<float>& got, const std::string& key) {
      EXPECT_TRUE(close(got, f.f64("d_" + key), 1e-4, 1e-3)) << key;
    };
    if (b.attn.has_query_latent()) {
      g(b.attn.q_a->grad, "q_a");
      g(b.attn.q_a_norm->grad, "q_a_norm");
      g(b.attn.q_proj.grad, "q_b");
    } else {
      g(b.attn.q_proj.grad, "q_proj");
    }
    g(b.attn.kv_a.grad, "kv_a");
    g(b.attn.kv_a_norm.grad, "kv_a_norm");
    g(b.attn.kv_b.grad, "kv_b");
    g(b.attn.o_proj.grad, "o_proj");
    g(std::get<cpu::RmsNorm>(b.norm1.kind).grad_gamma, "norm1");
    g(std::get<cpu::RmsNorm>(b.norm2.kind).grad_gamma, "norm2");
    const auto& sw = std::get<cpu::SwigluMlp>(b.mlp.kind);
    g(sw.gate_proj.grad_weight, "gate_proj");
    g(sw.down_proj.grad_weight, "down_proj");
    // The cache was consumed: a second backward stops.
    try {
      b.forward_train(f.f32("x"), B, T);
      b.backward(f.f32("dy"));
      b.mlp.forward(std::vector<float>(B * T * f.u("hidden"), 1.0f), B * T);
      b.norm2.forward(std::vector<float>(B * T * f.u("hidden"), 1.0f), B * T);
      b.backward(f.f32("dy"));
      FAIL();
    } catch (const Panic& p) {
      EXPECT_STREQ(p.what(), "MLA backward without forward");
    }
  }
}

// Serving token by token (and in chunks) gives the training forward's rows.
TEST(MlaBlock, ServingStepsEqualTheTrainingForward) {
  const auto& f = fixture("mla_with_query_latent");
  const auto spec = mla_spec(f);
  const size_t T = f.u("seq"), D = f.u("hidden");
  auto x = f.f32("x");
  x.resize(T * D);
  auto train = build(f, spec).forward_train(x, 1, T);
  std::vector<double> want(train.begin(), train.end());
  for (std::vector<size_t> chunks : {std::vector<size_t>{1, 1, 1, 1}, std::vector<size_t>{3, 1}}) {
    auto b = build(f, spec);
    std::vector<float> got;
    size_t at = 0;
    for (size_t n : chunks) {
      auto y = b.forward_infer(std::span<const float>(x).subspan(at * D, n * D), 1, n, at);
      ASSERT_TRUE(y) << y.error().message();
      got.insert(got.end(), y->begin(), y->end());
      at += n;
    }
    EXPECT_TRUE(close(got, want, 1e-5, 1e-5));
    EXPECT_EQ(b.attn.infer_cache->len, T);
    b.attn.reset_kv();
    EXPECT_FALSE(b.attn.infer_cache);
    auto again = b.forward_infer(std::span<const float>(x).first(D), 1, 1, 0);
    ASSERT_TRUE(again);
    EXPECT_TRUE(close(*again, std::vector<double>(want.begin(), want.begin() + D), 1e-5, 1e-5));
  }
}

TEST(MlaBlock, Refusals) {
  const auto& f = fixture("mla_without_query_latent");
  auto spec = mla_spec(f);
  auto b = build(f, spec);
  const std::vector<float> x(2 * f.u("hidden"), 0.25f);
  auto batch = b.forward_infer(x, 2, 1, 0);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(),
            "kernel not implemented on this backend: mla: batch>1 inference");
  auto far = b.forward_infer(x, 1, 2, 15);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(),
            "backend i/o: mla: positions 15..17 reach beyond the rotary table of 16 positions");
  EXPECT_FALSE(b.attn.infer_cache);
  spec.mla.reset();
  auto none = MlaAttn::init(spec, 0, 1, 1e-6f, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "backend i/o: MLA init without an MlaSpec");
}

TEST(MlaBlock, FrozenLatentNormKeepsItsWeight) {
  const auto& f = fixture("mla_with_query_latent");
  auto b = build(f, mla_spec(f));
  b.attn.kv_a_norm.frozen = true;
  b.forward_train(f.f32("x"), f.u("batch"), f.u("seq"));
  b.backward(f.f32("dy"));
  const auto gamma = b.attn.kv_a_norm.gamma;
  const auto kv_b = b.attn.kv_b.weight;
  cpu::OptimizerStepParams p;
  p.step = 1;
  p.lr = 0.01f;
  b.adamw_step(p);
  EXPECT_EQ(b.attn.kv_a_norm.gamma, gamma);
  EXPECT_NE(b.attn.kv_b.weight, kv_b);
}

// Sparse attention: a full indexer layer selects, a shared layer follows it.
TEST(MlaBlock, IndexerSelectionIsSharedAndFollowed) {
  const auto& f = fixture("mla_without_query_latent");
  auto spec = mla_spec(f);
  models::DsaSpec dsa;
  dsa.index_n_heads = 2;
  dsa.index_head_dim = 6;
  dsa.index_topk = 2;
  dsa.indexer_types = {models::DsaIndexerKind::kFull, models::DsaIndexerKind::kShared};
  spec.dsa = dsa;
  auto sel = std::make_shared<SharedSelection>();
  auto full = build(f, spec, 0, sel);
  auto shared = build(f, spec, 1, sel);
  ASSERT_TRUE(full.attn.indexer);
  EXPECT_FALSE(shared.attn.indexer);
  EXPECT_TRUE(full.attn.rope.interleaved);
  const size_t D = f.u("hidden");
  auto x = f.f32("x");
  // Two rows fit into index_topk: no selection.
  ASSERT_TRUE(full.forward_infer(std::span<const float>(x).first(2 * D), 1, 2, 0));
  {
    std::lock_guard lock(sel->mu);
    EXPECT_FALSE(sel->value);
  }
  ASSERT_TRUE(shared.forward_infer(std::span<const float>(x).first(2 * D), 1, 2, 0));
  // Two more rows: each sees 3 and 4 positions and keeps 2.
  ASSERT_TRUE(full.forward_infer(std::span<const float>(x).subspan(2 * D, 2 * D), 1, 2, 2));
  Selection chosen;
  {
    std::lock_guard lock(sel->mu);
    ASSERT_TRUE(sel->value);
    chosen = *sel->value;
  }
  ASSERT_EQ(chosen.rows.size(), 2u);
  EXPECT_EQ(chosen.rows[0].size(), 2u);
  EXPECT_EQ(chosen.rows[1].size(), 2u);
  EXPECT_EQ(full.attn.indexer->count, 4u);
  auto y = shared.forward_infer(std::span<const float>(x).subspan(2 * D, 2 * D), 1, 2, 2);
  ASSERT_TRUE(y);
  // The same step with the selection widened to every position differs, so
  // the shared layer did attend to the chosen subset only.
  auto dense = build(f, spec, 1, nullptr);
  ASSERT_TRUE(dense.forward_infer(std::span<const float>(x).first(2 * D), 1, 2, 0));
  auto yd = dense.forward_infer(std::span<const float>(x).subspan(2 * D, 2 * D), 1, 2, 2);
  ASSERT_TRUE(yd);
  EXPECT_NE(*y, *yd);
  full.attn.reset_kv();
  {
    std::lock_guard lock(sel->mu);
    EXPECT_FALSE(sel->value);
  }
  EXPECT_TRUE(full.attn.indexer->keys.empty());
}

}  // namespace
}  // namespace quorvane::backend::components

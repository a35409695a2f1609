#include "backend/cpu/block.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <functional>
#include <map>

#include "backend/cpu/fixture_test_util.h"
#include "backend/cpu/rng.h"
#include "base/panic.h"

namespace quorvane::backend::cpu {
namespace {

using testing::close;
using testing::same_bits;

struct Slot {
  std::vector<float>* param;
  std::vector<float>* grad;
};

std::vector<float>& gamma_of(Norm& n) {
  if (auto* r = std::get_if<RmsNorm>(&n.kind)) return r->gamma;
  return std::get<LayerNorm>(n.kind).gamma;
}
std::vector<float>& gamma_grad_of(Norm& n) {
  if (auto* r = std::get_if<RmsNorm>(&n.kind)) return r->grad_gamma;
  return std::get<LayerNorm>(n.kind).grad_gamma;
}

void add_linear(std::map<std::string, Slot>& m, const std::string& key, Linear& l) {
  m[key + ".w"] = {&l.weight, &l.grad_weight};
  m[key + ".b"] = {&l.bias, &l.grad_bias};
}

void add_norm(std::map<std::string, Slot>& m, const std::string& key, Norm& n) {
  m[key + ".g"] = {&gamma_of(n), &gamma_grad_of(n)};
  if (auto* ln = std::get_if<LayerNorm>(&n.kind)) m[key + ".b"] = {&ln->beta, &ln->grad_beta};
}

// Builds the block a fixture describes, with the fixture's parameters.
TransformerBlock block_for(const testing::Fixture& f, std::map<std::string, Slot>& slots) {
  const auto& p = f.params;
  const size_t hidden = f.u("hidden"), H = f.u("H"), K = f.u("K"), D = f.u("D");
  const std::string act = p.at("activation");
  ActivationKind kind = act == "swiglu" ? ActivationKind::kSwiglu
                        : act == "gelu" ? ActivationKind::kGelu
                        : act == "silu" ? ActivationKind::kSilu
                                        : ActivationKind::kReluSquared;
  RopeParams rope;
  PositionalKind pos = PositionalKind::kLearned;
  if (!p.at("rope").is_null()) {
    pos = PositionalKind::kRope;
    rope.rotary_dims = p.at("rope").at("rotary");
    rope.theta = p.at("rope").at("theta");
    rope.half_split = p.at("rope").at("half_split");
  }
  const float eps = p.at("eps");
  auto made = TransformerBlock::init(7, hidden, H, K, D, f.u("ffn") / hidden, p.at("rms"), eps,
                                     kind, pos, rope, p.at("qk_norm"), 16);
  EXPECT_TRUE(made.has_value());
  TransformerBlock blk = std::move(*made);
  Mha& a = blk.attn;
  blk.uses_attention = p.at("uses_attention");
  if (!p.at("window").is_null()) a.window = p.at("window").get<size_t>();
  if (p.at("sinks")) a.sink = std::vector<float>(H, 0.0f);
  if (!p.at("gate").is_null()) {
    a.gate_per_head = p.at("gate") == "head";
    a.g_proj = Linear::init(9, hidden, a.gate_per_head ? H : H * D);
    a.g_proj->no_bias = true;
  }
  if (p.at("post_norms")) {
    blk.post_attn_norm = Norm{RmsNorm::with_eps(hidden, eps)};
    blk.post_ffn_norm = Norm{RmsNorm::with_eps(hidden, eps)};
  }
  if (!p.at("ve").is_null()) {
    models::ValueEmbeddingConfig cfg;
    cfg.gate_input_dim = p.at("ve").at("gate_input_dim");
    cfg.gate_scale = p.at("ve").at("gate_scale");
    auto ve = ValueEmbedding::build(cfg, 11, p.at("ve").at("vocab"), hidden, K, D);
    EXPECT_TRUE(ve.has_value());
    a.value_embed = std::move(*ve);
  }
  add_norm(slots, "norm1", blk.norm1);
  add_norm(slots, "norm2", blk.norm2);
  add_linear(slots, "wq", a.wq);
  add_linear(slots, "wk", a.wk);
  add_linear(slots, "wv", a.wv);
  add_linear(slots, "wo", a.wo);
  if (a.q_norm) slots["q_norm.g"] = {&a.q_norm->gamma, &a.q_norm->grad_gamma};
  if (a.k_norm) slots["k_norm.g"] = {&a.k_norm->gamma, &a.k_norm->grad_gamma};
  if (a.sink) slots["sink"] = {&*a.sink, &a.sink_grad};
  if (a.g_proj) slots["g_proj.w"] = {&a.g_proj->weight, &a.g_proj->grad_weight};
  if (a.value_embed) {
    slots["ve.table"] = {&a.value_embed->table, &a.value_embed->table_grad};
    slots["ve.gate.w"] = {&a.value_embed->value_gate.weight,
                          &a.value_embed->value_gate.grad_weight};
  }
  if (blk.post_attn_norm) add_norm(slots, "post_attn", *blk.post_attn_norm);
  if (blk.post_ffn_norm) add_norm(slots, "post_ffn", *blk.post_ffn_norm);
  if (auto* s = std::get_if<SwigluMlp>(&blk.mlp.kind)) {
    add_linear(slots, "mlp.gate", s->gate_proj);
    add_linear(slots, "mlp.up", s->up_proj);
    add_linear(slots, "mlp.down", s->down_proj);
  } else {
    auto& d = std::get<DenseMlp>(blk.mlp.kind);
    add_linear(slots, "mlp.fc1", d.fc1);
    add_linear(slots, "mlp.fc2", d.fc2);
  }
  for (auto& [key, v] : f.tensors.items()) {
    if (key.rfind("p:", 0) != 0) continue;
    auto it = slots.find(key.substr(2));
    EXPECT_NE(it, slots.end()) << key;
    if (it != slots.end()) *it->second.param = f.f32(key);
  }
  return blk;
}

std::vector<uint32_t> ids_of(const testing::Fixture& f) {
  std::vector<uint32_t> ids;
  for (double v : f.f64("ids")) ids.push_back(static_cast<uint32_t>(v));
  return ids;
}

TEST(TransformerBlock, MatchesTorchAcrossAttentionVariants) {
  auto cases = testing::fixtures_of("block");
  ASSERT_EQ(cases.size(), 4u);
  for (const auto* f : cases) {
    SCOPED_TRACE(f->name);
    std::map<std::string, Slot> slots;
    TransformerBlock blk = block_for(*f, slots);
    auto y = blk.forward(f->f32("x"), f->u("B"), f->u("T"), ids_of(*f));
    ASSERT_TRUE(y.has_value());
    EXPECT_TRUE(close(*y, f->f64("y"), 5e-5, 2e-4));
    auto dx = blk.backward(f->f32("dy"));
    EXPECT_TRUE(close(dx, f->f64("dx"), 5e-5, 2e-4));
    size_t checked = 0;
    for (auto& [key, v] : f->tensors.items()) {
      if (key.rfind("d:", 0) != 0) continue;
      SCOPED_TRACE(key);
      const Slot& s = slots.at(key.substr(2));
      auto want = f->f64(key);
      if (s.grad->empty()) {
        // a parameter the branch never reached keeps an empty buffer
        for (double w : want) EXPECT_EQ(w, 0.0);
      } else {
        EXPECT_TRUE(close(*s.grad, want, 5e-5, 2e-4));
      }
      ++checked;
    }
    EXPECT_GE(checked, 6u);
    EXPECT_THROW(blk.backward(f->f32("dy")), Panic);
  }
}

TEST(TransformerBlock, ConstructionRefusals) {
  RopeParams rope{.rotary_dims = 64};
  auto heads = TransformerBlock::init(1, 16, 6, 4, 4, 2, true, 1e-5f, ActivationKind::kGelu,
                                      PositionalKind::kLearned, rope, false, 8);
  ASSERT_FALSE(heads.has_value());
  EXPECT_EQ(heads.error().message(),
            "backend i/o: num_heads 6 must be a positive multiple of num_kv_heads 4");
  auto zero = TransformerBlock::init(1, 16, 6, 0, 4, 2, true, 1e-5f, ActivationKind::kGelu,
                                     PositionalKind::kLearned, rope, false, 8);
  EXPECT_EQ(zero.error().message(),
            "backend i/o: num_heads 6 must be a positive multiple of num_kv_heads 0");
  auto odd = TransformerBlock::init(1, 16, 2, 1, 63, 2, true, 1e-5f, ActivationKind::kGelu,
                                    PositionalKind::kRope, rope, false, 8);
  EXPECT_EQ(odd.error().message(), "backend i/o: RoPE needs even head_dim, got 63");
  auto alibi = TransformerBlock::init(1, 16, 2, 1, 8, 2, true, 1e-5f, ActivationKind::kGelu,
                                      PositionalKind::kAlibi, rope, false, 8);
  EXPECT_TRUE(alibi.error().is<BackendError::Unimplemented>());
  auto learned = TransformerBlock::init(1, 16, 2, 1, 8, 2, true, 1e-5f, ActivationKind::kGelu,
                                        PositionalKind::kLearned, rope, false, 8);
  EXPECT_FALSE(learned->attn.rope.has_value());
}

std::vector<float> values(uint64_t seed, size_t n) {
  SeededRng rng(seed);
  std::vector<float> v(n);
  for (auto& e : v) e = 2.0f * rng.uniform() - 1.0f;
  return v;
}

TransformerBlock small_block(size_t heads, size_t kv) {
  return *TransformerBlock::init(3, 8, heads, kv, 4, 2, true, 1e-5f, ActivationKind::kSilu,
                                 PositionalKind::kRope, RopeParams{.rotary_dims = 4}, false, 16);
}

TEST(TransformerBlock, WindowLimitsTheKeys) {
  auto blk = small_block(2, 1);
  blk.attn.window = 3;
  ASSERT_TRUE(blk.forward(values(1, 8 * 7), 1, 7, {}));
  const auto& P = *blk.attn.cached_probs;
  for (size_t i = 0; i < 7; ++i)
    for (size_t j = 0; j < 7; ++j) {
      const bool allowed = j <= i && j + 3 > i;
      EXPECT_EQ(P[i * 7 + j] != 0.0f, allowed) << i << "," << j;
    }
}

TEST(TransformerBlock, WindowOfOneCarriesGradientOnlyThroughValues) {
  auto blk = small_block(2, 2);
  blk.attn.window = 1;
  ASSERT_TRUE(blk.forward(values(1, 8 * 5), 1, 5, {}));
  const auto P = *blk.attn.cached_probs;
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(P[i * 5 + i], 1.0f);
  blk.backward(values(2, 8 * 5));
  // dS = 0, so the query and key projections get no weight gradient.
  for (float g : blk.attn.wq.grad_weight) EXPECT_EQ(g, 0.0f);
  for (float g : blk.attn.wk.grad_weight) EXPECT_EQ(g, 0.0f);
  bool any = false;
  for (float g : blk.attn.wv.grad_weight) any = any || g != 0.0f;
  EXPECT_TRUE(any);
}

TEST(TransformerBlock, WindowOfZeroGivesTheSinkEverything) {
  auto blk = small_block(2, 1);
  blk.attn.window = 0;
  blk.attn.sink = std::vector<float>(2, 0.0f);
  ASSERT_TRUE(blk.forward(values(1, 8 * 3), 1, 3, {}));
  for (float p : *blk.attn.cached_sink_prob) EXPECT_EQ(p, 1.0f);
  for (float p : *blk.attn.cached_probs) EXPECT_EQ(p, 0.0f);
}

TEST(TransformerBlock, SingleKeyAgainstAZeroSinkSplitsEvenly) {
  auto blk = small_block(2, 1);
  blk.attn.sink = std::vector<float>(2, 0.0f);
  for (auto& w : blk.attn.wk.weight) w = 0.0f;  // scores all 0
  ASSERT_TRUE(blk.forward(values(1, 8), 1, 1, {}));
  EXPECT_EQ((*blk.attn.cached_probs)[0], 0.5f);
  EXPECT_EQ((*blk.attn.cached_sink_prob)[0], 0.5f);
}

TEST(TransformerBlock, MlpOnlyBlockNeverTouchesAttention) {
  auto blk = small_block(2, 1);
  blk.uses_attention = false;
  auto x = values(1, 16);
  ASSERT_TRUE(blk.forward(x, 1, 2, {}));
  EXPECT_FALSE(blk.attn.cached_q.has_value());
  auto dx = blk.backward(values(2, 16));
  EXPECT_TRUE(blk.attn.wq.grad_weight.empty());
  EXPECT_EQ(dx.size(), 16u);
}

TEST(TransformerBlock, RefusesInputItCannotHandle) {
  auto blk = small_block(2, 1);
  EXPECT_FALSE(blk.forward(values(1, 8 * 17), 1, 17, {}));  // beyond the rotary table
  EXPECT_FALSE(blk.forward(values(1, 8), 1, 2, {}));        // short input
  models::ValueEmbeddingConfig cfg;
  cfg.gate_input_dim = 2;
  blk.attn.value_embed = *ValueEmbedding::build(cfg, 1, 10, 8, 1, 4);
  std::vector<uint32_t> ids{3, 10};
  auto r = blk.forward(values(1, 16), 1, 2, ids);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<BackendError::TokenOutOfVocab>());
  EXPECT_FALSE(blk.attn.cached_q.has_value());
}

TEST(TransformerBlock, SameBitsAtOneAndSixteenThreads) {
  // Wide enough that the projections take the pool path.
  auto base =
      *TransformerBlock::init(5, 256, 8, 2, 32, 4, true, 1e-5f, ActivationKind::kSwiglu,
                              PositionalKind::kRope, RopeParams{.rotary_dims = 32}, true, 64);
  auto x = values(1, 256 * 16), dy = values(2, 256 * 16);
  auto run = [&](int threads) {
    tbb::task_arena arena(threads);
    auto blk = base;
    std::vector<float> y, dx;
    arena.execute([&] {
      y = *blk.forward(x, 2, 8, {});
      dx = blk.backward(dy);
      OptimizerStepParams p;
      p.lr = 1e-3f;
      p.step = 1;
      blk.adamw_step(p);
    });
    return std::tuple{y, dx, blk.attn.wq.weight, std::get<SwigluMlp>(blk.mlp.kind).up_proj.weight};
  };
  auto a = run(1), b = run(16);
  EXPECT_TRUE(same_bits(std::get<0>(a), std::get<0>(b)));
  EXPECT_TRUE(same_bits(std::get<1>(a), std::get<1>(b)));
  EXPECT_TRUE(same_bits(std::get<2>(a), std::get<2>(b)));
  EXPECT_TRUE(same_bits(std::get<3>(a), std::get<3>(b)));
}

TEST(OutputGate, SoftplusCutAndItsGradientFactor) {
  EXPECT_EQ(softplus_cut(25.0f), 25.0f);
  EXPECT_FLOAT_EQ(softplus_cut(0.0f), std::log(2.0f));
  Mha a;
  a.num_heads = 1;
  a.head_dim = 2;
  a.gate_per_head = true;
  a.g_proj = Linear::init(1, 1, 1);
  a.g_proj->weight = {1.0f};
  a.g_proj->no_bias = true;
  std::vector<float> x{25.0f}, attn{1.0f, 2.0f};
  a.apply_out_gate(x, attn, 1, true);
  EXPECT_EQ(attn, (std::vector<float>{25.0f, 50.0f}));
  std::vector<float> dA{1.0f, 1.0f};
  auto dx = a.out_gate_backward(dA, 1);
  // dz = (1 * 1 + 1 * 2) * sigmoid(25) = 3, through weight 1.
  EXPECT_EQ(dx[0], 3.0f);
  EXPECT_EQ(dA, (std::vector<float>{25.0f, 25.0f}));
  try {
    a.out_gate_backward(dA, 1);
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "gate forward before backward");
  }
}

TEST(ValueEmbedding, ConstructionRefusals) {
  models::ValueEmbeddingConfig cfg;
  auto build = [&] { return ValueEmbedding::build(cfg, 1, 5, 8, 2, 2); };  // bound min(4, 8)
  cfg.gate_input_dim = 0;
  EXPECT_EQ(build().error().message(),
            "backend i/o: value-embedding gate_input_dim 0 must be in 1..=4");
  cfg.gate_input_dim = 5;
  EXPECT_EQ(build().error().message(),
            "backend i/o: value-embedding gate_input_dim 5 must be in 1..=4");
  cfg.gate_input_dim = 4;
  for (float bad : {0.0f, -1.0f, std::numeric_limits<float>::infinity()}) {
    cfg.gate_scale = bad;
    EXPECT_EQ(build().error().message(),
              "backend i/o: value-embedding gate_scale must be finite and positive");
  }
  cfg.gate_scale = 2.0f;
  cfg.init_std = -1.0f;
  EXPECT_EQ(build().error().message(),
            "backend i/o: value-embedding init_std must be finite and non-negative");
  for (float ok : {-0.0f, 0.0f}) {
    cfg.init_std = ok;
    auto ve = build();
    ASSERT_TRUE(ve.has_value());
    for (float t : ve->table) EXPECT_EQ(t, 0.0f);
  }
}

TEST(ValueEmbedding, ZeroGradientLeavesTheTableGradientAlone) {
  models::ValueEmbeddingConfig cfg;
  cfg.gate_input_dim = 2;
  auto ve = *ValueEmbedding::build(cfg, 1, 5, 4, 2, 2);
  std::vector<float> normed = values(1, 8), v(8, 0.0f);
  std::vector<uint32_t> ids{1, 4};
  ASSERT_TRUE(ve.forward(normed, 4, ids, v, 2));
  auto dx = ve.backward(std::vector<float>(8, 0.0f), 2, 4);
  EXPECT_EQ(dx, std::vector<float>(8, 0.0f));
  EXPECT_EQ(ve.table_grad, std::vector<float>(ve.table.size(), 0.0f));
}

TEST(Mha, SinkStepSkipsFrozenAndSinklessLayers) {
  Mha a;
  OptimizerStepParams p;
  p.lr = 0.1f;
  a.sink_adamw(p);  // no sinks: nothing
  EXPECT_TRUE(a.sink_grad.empty());
  a.frozen = true;
  a.sink = std::vector<float>{1.0f};
  a.sink_adamw(p);
  EXPECT_TRUE(a.sink_grad.empty());
  EXPECT_EQ(*a.sink, std::vector<float>{1.0f});
  a.frozen = false;
  a.sink_grad = {1.0f};
  a.sink_adamw(p);
  EXPECT_LT((*a.sink)[0], 1.0f);
  EXPECT_EQ(a.sink_grad, std::vector<float>{0.0f});
}

}  // namespace
}  // namespace quorvane::backend::cpu

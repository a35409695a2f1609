#include "backend/cpu/mlp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "backend/cpu/fixture_test_util.h"

namespace quorvane::backend::cpu {
namespace {

using testing::close;

ActivationKind activation_named(const std::string& s) {
  if (s == "gelu") return ActivationKind::kGelu;
  if (s == "silu") return ActivationKind::kSilu;
  return ActivationKind::kReluSquared;
}

TEST(Mlp, DenseMatchesTorchForEveryActivation) {
  auto cases = testing::fixtures_of("mlp_dense");
  ASSERT_EQ(cases.size(), 3u);
  for (const auto* f : cases) {
    SCOPED_TRACE(f->name);
    const size_t rows = f->u("rows"), hidden = f->u("hidden"), ffn = f->u("ffn");
    auto mlp = Mlp::init(1, hidden, ffn / hidden,
                         activation_named(f->params.at("activation").get<std::string>()));
    auto& d = std::get<DenseMlp>(mlp.kind);
    d.fc1.weight = f->f32("w1");
    d.fc1.bias = f->f32("b1");
    d.fc2.weight = f->f32("w2");
    d.fc2.bias = f->f32("b2");
    auto x = f->f32("x");
    EXPECT_TRUE(close(mlp.forward_infer(x, rows, {}), f->f64("y")));
    EXPECT_TRUE(close(mlp.forward(x, rows), f->f64("y")));
    EXPECT_TRUE(close(mlp.backward(f->f32("dy")), f->f64("dx")));
    EXPECT_TRUE(close(d.fc1.grad_weight, f->f64("dw1")));
    EXPECT_TRUE(close(d.fc1.grad_bias, f->f64("db1")));
    EXPECT_TRUE(close(d.fc2.grad_weight, f->f64("dw2")));
    EXPECT_TRUE(close(d.fc2.grad_bias, f->f64("db2")));
  }
}

TEST(SwigluMlp, MatchesTorchInEveryGatingForm) {
  auto cases = testing::fixtures_of("mlp_swiglu");
  ASSERT_EQ(cases.size(), 4u);
  for (const auto* f : cases) {
    SCOPED_TRACE(f->name);
    const size_t rows = f->u("rows"), hidden = f->u("hidden"), ffn = f->u("ffn");
    auto m = SwigluMlp::init_dim(1, hidden, ffn);
    m.gate_proj.weight = f->f32("wg");
    m.gate_proj.bias = f->f32("bg");
    m.up_proj.weight = f->f32("wu");
    m.up_proj.bias = f->f32("bu");
    m.down_proj.weight = f->f32("wd");
    m.down_proj.bias = f->f32("bd");
    m.gelu_gate = f->params.at("gelu_gate").get<bool>();
    const auto form = f->params.at("form").get<std::string>();
    const float limit = f->params.at("limit").get<float>();
    if (form == "clamp") m.clamp_limit = limit;
    if (form == "gpt_oss") m.gpt_oss = GptOssSwiglu{f->params.at("alpha").get<float>(), limit};
    auto x = f->f32("x");
    EXPECT_TRUE(close(m.forward_infer(x, rows, {}), f->f64("y")));
    EXPECT_TRUE(close(m.forward(x, rows), f->f64("y")));
    EXPECT_TRUE(close(m.backward(f->f32("dy")), f->f64("dx")));
    EXPECT_TRUE(close(m.gate_proj.grad_weight, f->f64("dwg")));
    EXPECT_TRUE(close(m.gate_proj.grad_bias, f->f64("dbg")));
    EXPECT_TRUE(close(m.up_proj.grad_weight, f->f64("dwu")));
    EXPECT_TRUE(close(m.up_proj.grad_bias, f->f64("dbu")));
    EXPECT_TRUE(close(m.down_proj.grad_weight, f->f64("dwd")));
    EXPECT_TRUE(close(m.down_proj.grad_bias, f->f64("dbd")));
  }
}

TEST(Activations, PinnedValues) {
  struct Case {
    ActivationKind kind;
    float z, a, da;
  };
  for (Case c :
       {Case{ActivationKind::kReluSquared, -3, 0, 0}, Case{ActivationKind::kReluSquared, 0, 0, 0},
        Case{ActivationKind::kReluSquared, 2, 4, 4}, Case{ActivationKind::kGelu, 0, 0, 0.5f},
        Case{ActivationKind::kSilu, 0, 0, 0.5f}}) {
    EXPECT_EQ(activate(c.kind, c.z), c.a);
    EXPECT_EQ(activate_grad(c.kind, c.z), c.da);
  }
  EXPECT_EQ(activate(ActivationKind::kReluSquared, std::numeric_limits<float>::quiet_NaN()), 0.0f);
}

// One element through a 1 -> 1 -> 1 SwiGLU with identity projections.
SwigluMlp unit_swiglu() {
  auto m = SwigluMlp::init_dim(1, 1, 1);
  for (Linear* l : {&m.gate_proj, &m.up_proj, &m.down_proj}) {
    l->weight = {1.0f};
    l->bias = {0.0f};
  }
  return m;
}

TEST(SwigluMlp, ClampedFormCutsGradientsOutsideTheLimit) {
  auto m = unit_swiglu();
  m.clamp_limit = 7.0f;
  m.up_proj.bias = {-1.0f};  // u = x - 1: x = 10 gives g = 10, u = 9
  auto y = m.forward(std::vector<float>{10.0f}, 1);
  const float act7 = 7.0f / (1.0f + std::exp(-7.0f));
  EXPECT_EQ(y[0], act7 * 7.0f);
  auto dx = m.backward(std::vector<float>{1.0f});
  EXPECT_EQ(dx[0], 0.0f);  // dg = 0 (g >= L), du = 0 (u outside (-L, L))
}

TEST(SwigluMlp, ClampLimitsMustBeFiniteAndNonNegative) {
  auto m = unit_swiglu();
  for (float bad :
       {-1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    EXPECT_FALSE(m.set_clamp_limit(bad).has_value());
    EXPECT_FALSE(m.set_gpt_oss(1.702f, bad).has_value());
  }
  EXPECT_FALSE(m.clamp_limit.has_value());
  EXPECT_FALSE(m.gpt_oss.has_value());
  EXPECT_TRUE(m.set_clamp_limit(0.0f).has_value());
  EXPECT_TRUE(m.set_gpt_oss(1.702f, 7.0f).has_value());
  EXPECT_EQ(m.gpt_oss->limit, 7.0f);
}

TEST(SwigluMlp, GptOssFormAtZero) {
  auto m = unit_swiglu();
  m.gpt_oss = GptOssSwiglu{1.702f, 7.0f};
  m.up_proj.weight = {0.0f};  // u = 0
  auto y = m.forward(std::vector<float>{0.0f}, 1);
  EXPECT_EQ(y[0], 0.0f);
  auto dx = m.backward(std::vector<float>{2.0f});
  // du = 0 (act = 0); dg = dh * (0 + 1) * 0.5 = 1, through gate weight 1.
  EXPECT_EQ(dx[0], 1.0f);
}

TEST(SwigluMlp, ZeroGateGivesDownBias) {
  auto m = SwigluMlp::init_dim(3, 4, 8);
  for (auto& w : m.gate_proj.weight) w = 0.0f;
  m.down_proj.bias = {1, 2, 3, 4};
  std::vector<float> x{1, -1, 2, 0.5f};
  EXPECT_EQ(m.forward_infer(x, 1, {}), m.down_proj.bias);
}

TEST(SwigluMlp, EnableLoraFreezesBaseAndStartsAtBaseOutput) {
  auto m = SwigluMlp::init_dim(3, 4, 8);
  std::vector<float> x{1, -1, 2, 0.5f, 0, 1, 1, 0};
  auto base = m.forward_infer(x, 2, {});
  m.enable_lora(9, 2, 4.0f);
  m.gate_proj.lora->b.assign(m.gate_proj.lora->b.size(), 0.5f);  // pretend it trained
  m.enable_lora(9, 2, 4.0f);  // fresh adapters replace the old ones
  EXPECT_TRUE(m.gate_proj.frozen && m.up_proj.frozen && m.down_proj.frozen);
  auto y = m.forward(x, 2);
  EXPECT_EQ(y, base);
  m.backward(std::vector<float>(8, 1.0f));
  EXPECT_TRUE(m.gate_proj.grad_weight.empty());
  EXPECT_FALSE(m.down_proj.lora->grad_b.empty());
}

TEST(Mlp, SgdStepsEveryProjectionEvenAfterANonFiniteOne) {
  auto mlp = Mlp::init(5, 2, 2, ActivationKind::kSilu);
  auto& d = std::get<DenseMlp>(mlp.kind);
  d.fc1.grad_weight.assign(d.fc1.weight.size(), std::numeric_limits<float>::infinity());
  d.fc2.grad_weight.assign(d.fc2.weight.size(), 1.0f);
  auto before = d.fc2.weight;
  EXPECT_FALSE(mlp.sgd_step(0.1f, 0.9f));
  EXPECT_NE(d.fc2.weight, before);
}

}  // namespace
}  // namespace quorvane::backend::cpu

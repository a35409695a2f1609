#include "backend/cpu/moe.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <map>

#include "backend/cpu/fixture_test_util.h"
#include "backend/cpu/mlp.h"
#include "base/panic.h"

namespace quorvane::backend::cpu {
namespace {

using testing::close;

struct Slot {
  std::vector<float>* param;
  std::vector<float>* grad;
};

void add_swiglu(std::map<std::string, Slot>& m, const std::string& key, SwigluMlp& s) {
  for (auto [name, l] : {std::pair{"gate", &s.gate_proj}, std::pair{"up", &s.up_proj},
                         std::pair{"down", &s.down_proj}}) {
    m[key + "." + name + ".w"] = {&l->weight, &l->grad_weight};
    m[key + "." + name + ".b"] = {&l->bias, &l->grad_bias};
  }
}

TEST(MoeMlp, MatchesTorchAcrossRoutingVariants) {
  auto cases = testing::fixtures_of("moe");
  ASSERT_EQ(cases.size(), 3u);
  for (const auto* f : cases) {
    SCOPED_TRACE(f->name);
    const auto& p = f->params;
    const std::string sc = p.at("scoring");
    RouterScoring scoring = sc == "softmax"   ? RouterScoring::kSoftmax
                            : sc == "sigmoid" ? RouterScoring::kSigmoid
                                              : RouterScoring::kSqrtSoftplus;
    auto m =
        MoeMlp::init(1, f->u("dim"), f->u("inter"), f->u("E"), f->u("top_k"), f->u("shared"),
                     scoring, p.at("routed_scale"), p.at("norm_topk"), !p.at("bias").is_null());
    m.num_expert_groups = f->u("groups");
    m.topk_groups = f->u("topk_groups");
    m.logit_bias_mode = p.at("logit_bias_mode");
    if (p.at("gate")) {
      m.shared_gate = Linear::init(2, f->u("dim"), 1);
      m.shared_gate->no_bias = true;
    }
    std::map<std::string, Slot> slots;
    slots["router.w"] = {&m.router.weight, &m.router.grad_weight};
    if (m.router_bias) slots["router_bias"] = {&*m.router_bias, &m.bias_grad};
    if (m.shared_gate)
      slots["shared_gate.w"] = {&m.shared_gate->weight, &m.shared_gate->grad_weight};
    for (size_t e = 0; e < m.experts.size(); ++e)
      add_swiglu(slots, "experts." + std::to_string(e), m.experts[e]);
    for (size_t j = 0; j < m.shared.size(); ++j)
      add_swiglu(slots, "shared." + std::to_string(j), m.shared[j]);
    for (auto& [key, v] : f->tensors.items())
      if (key.rfind("p:", 0) == 0) *slots.at(key.substr(2)).param = f->f32(key);

    const size_t rows = f->u("rows");
    auto x = f->f32("x");
    EXPECT_TRUE(close(m.forward_infer(x, rows), f->f64("y")));
    EXPECT_TRUE(close(m.forward(x, rows), f->f64("y")));
    EXPECT_TRUE(close(m.backward(f->f32("dy")), f->f64("dx"), 5e-5, 2e-4));
    size_t checked = 0;
    for (auto& [key, v] : f->tensors.items()) {
      if (key.rfind("d:", 0) != 0) continue;
      SCOPED_TRACE(key);
      const Slot& s = slots.at(key.substr(2));
      auto want = f->f64(key);
      if (s.grad->empty()) {
        for (double w : want) EXPECT_EQ(w, 0.0);  // an expert no row reached
      } else {
        EXPECT_TRUE(close(*s.grad, want, 5e-5, 2e-4));
      }
      ++checked;
    }
    EXPECT_GT(checked, 10u);
    EXPECT_THROW(m.backward(f->f32("dy")), Panic);
  }
}

MoeMlp router_only(size_t experts, uint64_t top_k) {
  return MoeMlp::init(1, 2, 2, experts, top_k, 0, RouterScoring::kSoftmax, 1.0f, false, false);
}

TEST(MoeMlp, RoutingTiesPreferTheLowerIndex) {
  auto m = router_only(4, 2);
  std::vector<float> s{0.1f, 0.4f, 0.4f, 0.3f};
  auto rr = m.route_row(s);
  EXPECT_EQ(rr.experts, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(rr.weights, (std::vector<float>{0.4f, 0.4f}));
  m.norm_topk_prob = true;
  EXPECT_EQ(m.route_row(s).weights, (std::vector<float>{0.5f, 0.5f}));
  std::vector<float> zero(4, 0.0f);
  EXPECT_EQ(m.route_row(zero).weights, (std::vector<float>{0.0f, 0.0f}));
}

TEST(MoeMlp, GroupLimitMasksOtherGroupsToZero) {
  auto m = router_only(8, 3);
  m.num_expert_groups = 4;
  m.topk_groups = 2;
  // groups {0,1} = 0.9, {2,3} = 0.2, {4,5} = 0.7, {6,7} = 0.5
  std::vector<float> s{0.5f, 0.4f, 0.1f, 0.1f, 0.6f, 0.1f, 0.3f, 0.2f};
  auto rr = m.route_row(s);
  EXPECT_EQ(rr.experts, (std::vector<uint64_t>{4, 0, 1}));
  // With only two eligible keys above zero the third pick is the lowest
  // masked index competing at 0.0.
  std::vector<float> s2{0.5f, -0.1f, 0.1f, -1.0f, 0.6f, -0.1f, -1.0f, -1.0f};
  m.router_scoring = RouterScoring::kSigmoid;
  EXPECT_EQ(m.route_row(s2).experts, (std::vector<uint64_t>{4, 0, 2}));
  // Three groups over eight experts: no limit.
  m.num_expert_groups = 3;
  EXPECT_EQ(m.route_row(s).experts, (std::vector<uint64_t>{4, 0, 1}));
  m.num_expert_groups = 4;
  m.topk_groups = 4;
  s2[2] = -0.05f;  // without the limit the best remaining key wins, here -0.05
  EXPECT_EQ(m.route_row(s2).experts, (std::vector<uint64_t>{4, 0, 2}));
}

TEST(MoeMlp, SelectionBiasChangesChoiceNotWeights) {
  auto m = MoeMlp::init(1, 2, 2, 3, 1, 0, RouterScoring::kSoftmax, 1.0f, false, true);
  std::vector<float> s{0.5f, 0.3f, 0.2f};
  (*m.router_bias)[2] = 1.0f;
  auto rr = m.route_row(s);
  EXPECT_EQ(rr.experts, std::vector<uint64_t>{2});
  EXPECT_EQ(rr.weights, std::vector<float>{0.2f});
}

TEST(MoeMlp, AnExpertWithNoRowsIsNeverRun) {
  auto m = MoeMlp::init(1, 2, 3, 4, 1, 0, RouterScoring::kSoftmax, 1.0f, false, false);
  // Route everything to expert 3.
  for (size_t j = 0; j < 2; ++j)
    for (size_t e = 0; e < 4; ++e) m.router.weight[j * 4 + e] = e == 3 ? 5.0f : 0.0f;
  std::vector<float> x{1, 1, 2, 2};
  m.forward(x, 2);
  m.backward(std::vector<float>{1, 1, 1, 1});
  EXPECT_TRUE(m.experts[0].gate_proj.grad_weight.empty());
  EXPECT_FALSE(m.experts[3].gate_proj.grad_weight.empty());
}

TEST(MoeMlp, HashRoutedIdsAreChecked) {
  auto m = router_only(4, 2);
  std::vector<float> x{1, 2};
  std::vector<uint64_t> ids{0, 4};
  EXPECT_FALSE(m.forward_infer_hash(x, 1, ids).has_value());
  std::vector<uint64_t> short_ids{1};
  EXPECT_FALSE(m.forward_infer_hash(x, 1, short_ids).has_value());
  std::vector<uint64_t> good{1, 3};
  EXPECT_TRUE(m.forward_infer_hash(x, 1, good).has_value());
}

TEST(MoeMlp, MlpDelegatesToTheMixture) {
  Mlp mlp{router_only(4, 2)};
  std::vector<float> x{1, 2, 3, 4};
  auto& moe = std::get<MoeMlp>(mlp.kind);
  EXPECT_EQ(mlp.forward_infer(x, 2, {}), moe.forward_infer(x, 2));
  auto y = mlp.forward(x, 2);
  EXPECT_EQ(mlp.backward(y).size(), 4u);
  EXPECT_TRUE(mlp.sgd_step(0.01f, 0.9f));
}

TEST(MoeMlp, SameBitsAtOneAndSixteenThreads) {
  auto base = MoeMlp::init(3, 256, 512, 4, 2, 1, RouterScoring::kSoftmax, 1.0f, true, false);
  std::vector<float> x(64 * 256), dy(64 * 256);
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = static_cast<float>((i * 7919) % 201) / 100.0f - 1.0f;
    dy[i] = static_cast<float>((i * 104729) % 197) / 98.0f - 1.0f;
  }
  auto run = [&](int threads) {
    tbb::task_arena arena(threads);
    auto m = base;
    std::vector<float> y, dx;
    arena.execute([&] {
      y = m.forward(x, 64);
      dx = m.backward(dy);
    });
    return std::tuple{y, dx, m.router.grad_weight};
  };
  auto a = run(1), b = run(16);
  EXPECT_TRUE(testing::same_bits(std::get<0>(a), std::get<0>(b)));
  EXPECT_TRUE(testing::same_bits(std::get<1>(a), std::get<1>(b)));
  EXPECT_TRUE(testing::same_bits(std::get<2>(a), std::get<2>(b)));
}

}  // namespace
}  // namespace quorvane::backend::cpu

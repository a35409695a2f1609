// Training numerics of the composed stage end to end on tiny models.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "backend/composed/stage.h"
#include "backend/composed/test_util.h"

namespace quorvane::backend::composed {
namespace {

using protocol::OptimizerRule;
using testing::adamw;
using testing::batch;
using testing::tiny_gpt2;
using testing::tiny_llama;
using testing::whole;
using testing::with_rule;

LossInputs ce(const testing::Batch& b) { return LossInputs{.targets = b.targets}; }

float loss_only(ComposedStage& st, const testing::Batch& b) {
  (void)st.set_targets(b.targets);
  Tensor in{.shape = {b.rows, b.cols}, .data = {}, .token_ids = {}};
  for (uint32_t id : b.ids) in.data.push_back(static_cast<float>(id));
  auto out = st.forward(in);
  EXPECT_TRUE(out) << out.error().message();
  // Drop the caches the forward left so the next forward starts clean.
  auto g = st.backward(Tensor{.shape = {1}, .data = {1.0f}, .token_ids = {}});
  EXPECT_TRUE(g);
  st.clear_grads();
  return out->data[0];
}

// A named parameter of the stage and its gradient buffer.
struct Probe {
  size_t block;
  std::string name;
  std::vector<float>* value;
  std::vector<float>* grad;
};

std::vector<Probe> probes(ComposedStage& st) {
  std::vector<Probe> out;
  auto& bl = st.blocks();
  auto& e = std::get<cpu::Embedding>(bl.front());
  out.push_back({0, "tok_embed", &e.tok, &e.grad_tok});
  if (!e.pos.empty()) out.push_back({0, "pos_embed", &e.pos, &e.grad_pos});
  for (size_t j = 1; j + 1 < bl.size(); ++j) {
    auto& t = std::get<cpu::TransformerBlock>(bl[j]);
    out.push_back({j, "attn.wq.w", &t.attn.wq.weight, &t.attn.wq.grad_weight});
    out.push_back({j, "attn.wk.w", &t.attn.wk.weight, &t.attn.wk.grad_weight});
    out.push_back({j, "attn.wv.w", &t.attn.wv.weight, &t.attn.wv.grad_weight});
    out.push_back({j, "attn.wo.w", &t.attn.wo.weight, &t.attn.wo.grad_weight});
    if (!t.attn.wo.no_bias) out.push_back({j, "attn.wo.b", &t.attn.wo.bias, &t.attn.wo.grad_bias});
    if (auto* ln = std::get_if<cpu::LayerNorm>(&t.norm1.kind)) {
      out.push_back({j, "norm1.gamma", &ln->gamma, &ln->grad_gamma});
      out.push_back({j, "norm1.beta", &ln->beta, &ln->grad_beta});
    } else {
      auto& r = std::get<cpu::RmsNorm>(t.norm1.kind);
      out.push_back({j, "norm1.gamma", &r.gamma, &r.grad_gamma});
    }
    if (auto* d = std::get_if<cpu::DenseMlp>(&t.mlp.kind)) {
      out.push_back({j, "mlp.fc1.w", &d->fc1.weight, &d->fc1.grad_weight});
      out.push_back({j, "mlp.fc2.b", &d->fc2.bias, &d->fc2.grad_bias});
    } else if (auto* s = std::get_if<cpu::SwigluMlp>(&t.mlp.kind)) {
      out.push_back({j, "mlp.gate_proj.w", &s->gate_proj.weight, &s->gate_proj.grad_weight});
      out.push_back({j, "mlp.down_proj.w", &s->down_proj.weight, &s->down_proj.grad_weight});
    }
  }
  auto& h = std::get<cpu::LmHead>(bl.back());
  out.push_back({bl.size() - 1, "lm_head.w", &h.lm_head.weight, &h.lm_head.grad_weight});
  return out;
}

// The whole stage's gradient against central differences of the loss: a few
// elements of every probed tensor, f32 arithmetic, so the tolerance is loose
// but far below a missing or mis-scaled term.
void check_gradients(const models::ArchSpec& spec) {
  auto st = whole(spec, 11);
  const auto b = batch(spec.vocab_size);
  auto step = st->prepare_train_step(b.ids, b.rows, b.cols, LossKind::cross_entropy(), ce(b));
  ASSERT_TRUE(step) << step.error().message();
  // Copy the analytic gradients, then clear them for the probing passes.
  auto ps = probes(*st);
  std::vector<std::vector<float>> grads;
  for (auto& p : ps) grads.push_back(*p.grad);
  st->clear_grads();
  size_t checked = 0;
  for (size_t k = 0; k < ps.size(); ++k) {
    auto& p = ps[k];
    ASSERT_EQ(grads[k].size(), p.value->size()) << p.name;
    const size_t n = p.value->size();
    for (size_t idx : {size_t{0}, n / 3, n - 1}) {
      const float keep = (*p.value)[idx];
      const float h = 1e-2f;
      (*p.value)[idx] = keep + h;
      const double up = loss_only(*st, b);
      (*p.value)[idx] = keep - h;
      const double down = loss_only(*st, b);
      (*p.value)[idx] = keep;
      const double fd = (up - down) / (2.0 * h);
      const double an = grads[k][idx];
      EXPECT_NEAR(an, fd, 2e-3 + 0.05 * std::fabs(fd))
          << spec.name << " block " << p.block << " " << p.name << "[" << idx << "]";
      ++checked;
    }
  }
  EXPECT_GT(checked, 20u);
}

TEST(ComposedTraining, GradientsMatchFiniteDifferencesGpt2) { check_gradients(tiny_gpt2()); }
TEST(ComposedTraining, GradientsMatchFiniteDifferencesLlama) { check_gradients(tiny_llama()); }

TEST(ComposedTraining, LossFallsOnAFixedBatchUnderEveryRule) {
  for (auto rule : {OptimizerRule::kAdamW, OptimizerRule::kMuon, OptimizerRule::kSgd,
                    OptimizerRule::kSpartaNag}) {
    for (const auto& spec : {tiny_gpt2(), tiny_llama()}) {
      auto st = whole(spec, 3);
      const auto b = batch(spec.vocab_size);
      const float lr = rule == OptimizerRule::kMuon    ? 0.02f
                       : rule == OptimizerRule::kAdamW ? 1e-2f
                                                       : 0.5f;
      auto cfg = with_rule(rule, lr);
      std::vector<float> losses;
      for (int i = 0; i < 6; ++i) {
        auto s = st->train_step(b.ids, b.rows, b.cols, cfg, LossKind::cross_entropy(), ce(b));
        ASSERT_TRUE(s) << s.error().message();
        ASSERT_TRUE(s->grad_norm.has_value());
        EXPECT_GT(*s->grad_norm, 0.0f);
        losses.push_back(s->loss);
      }
      EXPECT_LT(losses.back(), losses.front() - 0.05f)
          << spec.name << " rule " << static_cast<int>(rule);
      const bool adaptive = rule == OptimizerRule::kAdamW || rule == OptimizerRule::kMuon;
      EXPECT_EQ(st->opt_step(), adaptive ? 6u : 0u);
    }
  }
}

TEST(ComposedTraining, TwoStagesEqualOneStage) {
  auto spec = tiny_llama(3);
  auto one = whole(spec, 21);
  auto a = ComposedStage::build_at(21, spec, 0, 3, 64);
  auto c = ComposedStage::build_at(21, spec, 3, 5, 64);
  ASSERT_TRUE(a && c);
  const auto b = batch(spec.vocab_size);
  const auto cfg = adamw();
  for (int step = 0; step < 2; ++step) {
    auto s = one->train_step(b.ids, b.rows, b.cols, cfg, LossKind::cross_entropy(), ce(b));
    ASSERT_TRUE(s);
    Tensor in{.shape = {b.rows, b.cols}, .data = {}, .token_ids = {}};
    for (uint32_t id : b.ids) in.data.push_back(static_cast<float>(id));
    auto h = (*a)->pipeline_train_forward(in, LossKind::cross_entropy(), {});
    ASSERT_TRUE(h);
    EXPECT_EQ(h->shape, (std::vector<uint32_t>{b.rows, b.cols, spec.hidden_dim}));
    auto loss = (*c)->pipeline_train_forward(*h, LossKind::cross_entropy(), ce(b));
    ASSERT_TRUE(loss);
    EXPECT_EQ(loss->data[0], s->loss);
    auto g = (*c)->pipeline_train_backward(Tensor{.shape = {1}, .data = {1.0f}, .token_ids = {}});
    ASSERT_TRUE(g);
    auto g0 = (*a)->pipeline_train_backward(g->first);
    ASSERT_TRUE(g0);
    EXPECT_EQ(g0->first.shape, std::vector<uint32_t>{0});
    const double na = (*a)->live_grad_norm(), nc = (*c)->live_grad_norm();
    EXPECT_FLOAT_EQ(static_cast<float>(std::sqrt(na * na + nc * nc)), *s->grad_norm);
    ASSERT_TRUE((*a)->optimizer_step(cfg));
    ASSERT_TRUE((*c)->optimizer_step(cfg));
  }
  auto pa = (*a)->export_named_params(), pc = (*c)->export_named_params();
  auto po = one->export_named_params();
  ASSERT_TRUE(pa && pc && po);
  std::vector<BlockParams> joined = *pa;
  for (auto& x : *pc) joined.push_back(x);
  // The step counter rides in each stage's first block; compare weights only.
  ASSERT_EQ(joined.size(), po->size());
  for (size_t j = 0; j < joined.size(); ++j) {
    for (const auto& t : (*po)[j].tensors) {
      const NamedTensor* o = joined[j].get(t.name);
      ASSERT_NE(o, nullptr) << t.name;
      EXPECT_EQ(std::get<std::vector<float>>(o->payload), std::get<std::vector<float>>(t.payload))
          << "block " << j << " " << t.name;
    }
  }
}

TEST(ComposedTraining, PreparedStepEqualsOneTrainStepAndAbortChangesNothing) {
  auto spec = tiny_gpt2();
  auto x = whole(spec), y = whole(spec), z = whole(spec);
  const auto b = batch(spec.vocab_size);
  const auto cfg = adamw();
  auto s1 = x->train_step(b.ids, b.rows, b.cols, cfg, LossKind::cross_entropy(), ce(b));
  auto s2 = y->prepare_train_step(b.ids, b.rows, b.cols, LossKind::cross_entropy(), ce(b));
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->loss, s2->loss);
  EXPECT_EQ(s1->grad_norm, s2->grad_norm);
  EXPECT_EQ(*s2->grad_norm, y->live_grad_norm());
  ASSERT_TRUE(y->commit_prepared_step(cfg));
  EXPECT_EQ(x->export_named_params()->at(1).tensors.size(),
            y->export_named_params()->at(1).tensors.size());
  for (size_t j = 0; j < x->blocks().size(); ++j) {
    const auto px = x->export_named_params()->at(j), py = y->export_named_params()->at(j);
    for (size_t k = 0; k < px.tensors.size(); ++k) {
      EXPECT_EQ(std::get<std::vector<float>>(px.tensors[k].payload),
                std::get<std::vector<float>>(py.tensors[k].payload));
    }
  }
  const auto before = z->export_named_params();
  ASSERT_TRUE(z->prepare_train_step(b.ids, b.rows, b.cols, LossKind::cross_entropy(), ce(b)));
  ASSERT_TRUE(z->abort_prepared_step());
  EXPECT_EQ(z->live_grad_norm(), 0.0f);
  const auto after = z->export_named_params();
  for (size_t j = 0; j < before->size(); ++j) {
    for (size_t k = 0; k < (*before)[j].tensors.size(); ++k) {
      EXPECT_EQ(std::get<std::vector<float>>((*before)[j].tensors[k].payload),
                std::get<std::vector<float>>((*after)[j].tensors[k].payload));
    }
  }
  // The staged loss went with the abort.
  Tensor in{
      .shape = {b.rows, b.cols}, .data = std::vector<float>(b.ids.size(), 1.0f), .token_ids = {}};
  auto f = z->forward(in);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().message().find("LmHead forward without staged targets"), std::string::npos);
}

// A non-finite gradient norm applies nothing: gradients are cleared, weights,
// moments and the step counter stay, and the caller is told.
TEST(ComposedTraining, NonFiniteNormIsReportedAndAppliesNothing) {
  for (float bad :
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    for (auto rule : {OptimizerRule::kAdamW, OptimizerRule::kMuon, OptimizerRule::kSgd}) {
      auto spec = tiny_gpt2();
      auto st = whole(spec);
      const auto b = batch(spec.vocab_size);
      auto cfg = with_rule(rule, 0.1f);
      ASSERT_TRUE(st->train_step(b.ids, b.rows, b.cols, cfg, LossKind::cross_entropy(), ce(b)));
      const auto before = st->export_named_params();
      const uint64_t steps = st->opt_step();
      ASSERT_TRUE(st->prepare_train_step(b.ids, b.rows, b.cols, LossKind::cross_entropy(), ce(b)));
      auto& head = std::get<cpu::LmHead>(st->blocks().back());
      head.lm_head.grad_weight[3] = bad;
      auto r = st->optimizer_step(cfg);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is<BackendError::Io>());
      EXPECT_NE(r.error().message().find("gradient norm is not finite"), std::string::npos);
      EXPECT_EQ(st->live_grad_norm(), 0.0f);
      EXPECT_EQ(st->opt_step(), steps);
      ASSERT_TRUE(st->cached_grad_norm());
      EXPECT_FALSE(std::isfinite(*st->cached_grad_norm()));
      EXPECT_TRUE(st->health().is_clear());
      const auto after = st->export_named_params();
      for (size_t j = 0; j < before->size(); ++j) {
        for (size_t k = 0; k < (*before)[j].tensors.size(); ++k) {
          EXPECT_EQ(std::get<std::vector<float>>((*before)[j].tensors[k].payload),
                    std::get<std::vector<float>>((*after)[j].tensors[k].payload))
              << (*before)[j].tensors[k].name;
        }
      }
      // The stage stays usable.
      EXPECT_TRUE(st->train_step(b.ids, b.rows, b.cols, cfg, LossKind::cross_entropy(), ce(b)));
    }
  }
}

TEST(ComposedTraining, SgdStepIsExactAndOverflowPoisons) {
  auto spec = tiny_gpt2();
  auto st = whole(spec);
  const auto b = batch(spec.vocab_size);
  ASSERT_TRUE(st->prepare_train_step(b.ids, b.rows, b.cols, LossKind::cross_entropy(), ce(b)));
  auto& t = std::get<cpu::TransformerBlock>(st->blocks()[1]);
  const auto w = t.attn.wq.weight;
  const auto g = t.attn.wq.grad_weight;
  auto cfg = with_rule(OptimizerRule::kSgd, 0.25f);
  ASSERT_TRUE(st->optimizer_step(cfg));
  for (size_t i = 0; i < w.size(); ++i) {
    const float step = 0.25f * g[i];
    ASSERT_EQ(t.attn.wq.weight[i], w[i] - step);
    ASSERT_EQ(t.attn.wq.momentum_weight[i], g[i]);
  }
  EXPECT_EQ(st->opt_step(), 0u);

  // A finite gradient that overflows a weight.
  ASSERT_TRUE(st->prepare_train_step(b.ids, b.rows, b.cols, LossKind::cross_entropy(), ce(b)));
  t.attn.wq.weight[0] = 3e38f;
  t.attn.wq.grad_weight[0] = -1e38f;
  auto r = st->optimizer_step(with_rule(OptimizerRule::kSgd, 10.0f));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<BackendError::UpdateOverflowed>());
  auto again = st->optimizer_step(cfg);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("`optimizer_step` overflowed f32"), std::string::npos);
}

TEST(ComposedTraining, ClipScalesTheStepAndTiedHeadFollowsTheTable) {
  auto spec = tiny_llama();
  spec.tie_word_embeddings = true;
  auto st = whole(spec);
  const auto b = batch(spec.vocab_size);
  auto cfg = adamw();
  cfg.grad_clip = 1e-3f;
  auto s = st->train_step(b.ids, b.rows, b.cols, cfg, LossKind::cross_entropy(), ce(b));
  ASSERT_TRUE(s);
  const auto& e = std::get<cpu::Embedding>(st->blocks().front());
  const auto& h = std::get<cpu::LmHead>(st->blocks().back());
  const size_t V = spec.vocab_size, D = spec.hidden_dim;
  for (size_t v = 0; v < V; ++v) {
    for (size_t d = 0; d < D; ++d) ASSERT_EQ(h.lm_head.weight[d * V + v], e.tok[v * D + d]);
  }
  for (float gv : h.lm_head.grad_weight) ASSERT_EQ(gv, 0.0f);
  // The norm reported is the raw norm, before the fold and the clip.
  EXPECT_GT(*s->grad_norm, 1e-3f);
}

TEST(ComposedTraining, StepShapeAndOrderRefusals) {
  auto spec = tiny_gpt2();
  auto mid = ComposedStage::build_at(1, spec, 0, 2, 64);
  ASSERT_TRUE(mid);
  const auto b = batch(spec.vocab_size);
  auto s = (*mid)->train_step(b.ids, b.rows, b.cols, adamw(), LossKind::cross_entropy(), ce(b));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "shape mismatch: expected [1], got [2, 6, 16]");
  auto st = whole(spec);
  auto g = st->backward(Tensor{.shape = {1}, .data = {1.0f}, .token_ids = {}});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "backend i/o: backward called without matching forward");
  Tensor three{.shape = {1, 2, 16}, .data = std::vector<float>(32), .token_ids = {}};
  auto f = st->forward(three);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "shape mismatch: expected [0, 0], got [1, 2, 16]");
  EXPECT_TRUE(st->infer_decode_rows_speculative().error().is<BackendError::Unimplemented>());
  EXPECT_EQ(st->prepared_step_capacity(), 1u);
  // Importance sampling without its inputs consumes the staged loss.
  ASSERT_TRUE(st->set_loss_inputs(LossKind::importance_sampling(0.2f), ce(b)));
  Tensor in{.shape = {b.rows, b.cols}, .data = std::vector<float>(12, 1.0f), .token_ids = {}};
  auto is = st->forward(in);
  ASSERT_FALSE(is);
  EXPECT_EQ(is.error().message(), "backend i/o: importance_sampling forward without old_logprobs");
  // A second backward after one forward finds the head's caches gone.
  ASSERT_TRUE(st->prepare_train_step(b.ids, b.rows, b.cols, LossKind::cross_entropy(), ce(b)));
  auto g2 = st->backward(Tensor{});
  ASSERT_FALSE(g2);
  EXPECT_EQ(g2.error().message(), "backend i/o: backward without forward");
}

TEST(ComposedTraining, ResidentWindowScaleAndNormChecks) {
  auto spec = tiny_gpt2();
  auto st = whole(spec);
  for (float s : {0.0f, -1.0f, std::numeric_limits<float>::infinity(),
                  std::numeric_limits<float>::quiet_NaN()}) {
    auto r = st->pipeline_train_optimizer_step(adamw(), s);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("resident window grad_scale must be finite and positive"),
              std::string::npos);
  }
  const auto b = batch(spec.vocab_size);
  ASSERT_TRUE(st->prepare_train_step(b.ids, b.rows, b.cols, LossKind::cross_entropy(), ce(b)));
  const float n = st->live_grad_norm();
  auto r = st->pipeline_train_optimizer_step(adamw(), 0.5f);
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, 0.5f * n);
  EXPECT_EQ(st->grad_norm(), 0.5f * n);
}

}  // namespace
}  // namespace quorvane::backend::composed

namespace quorvane::backend::composed {
namespace {

// Every tensor of an exported parameter set, optimiser state left out.
std::vector<std::pair<std::pair<size_t, std::string>, std::vector<float>>> flat(
    const std::vector<BlockParams>& p) {
  std::vector<std::pair<std::pair<size_t, std::string>, std::vector<float>>> out;
  for (size_t j = 0; j < p.size(); ++j) {
    for (const auto& t : p[j].tensors) {
      if (t.name.find(".adam_") != std::string::npos || t.name.ends_with(".mom") ||
          t.name.ends_with(".muon_v") || t.name == "__adam_step__") {
        continue;
      }
      out.push_back({{j, t.name}, std::get<std::vector<float>>(t.payload)});
    }
  }
  return out;
}

void set_all(std::vector<BlockParams>& p, uint32_t seed) {
  for (auto& blk : p) {
    for (auto& t : blk.tensors) {
      size_t n = 1;
      for (uint32_t d : t.shape) n *= d;
      auto& vals = std::get<std::vector<float>>(t.payload);
      vals.resize(n);
      const bool gain = t.name.ends_with(".gamma");
      for (auto& v : vals) {
        seed = seed * 1664525u + 1013904223u;
        const float u = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
        v = gain ? 1.0f + 0.2f * u : 0.5f * u;
      }
    }
  }
}

// The gradient of every parameter, read off one plain SGD step of rate 1
// (w' = w - g exactly up to one rounding), against central differences of
// the loss along a random direction and per element.
void check_stage_gradients(const models::ArchSpec& spec) {
  auto st = ComposedStage::build_at(5, spec, 0, spec.num_blocks + 2, 32);
  ASSERT_TRUE(st) << st.error().message();
  auto p0 = (*st)->export_named_params();
  ASSERT_TRUE(p0);
  set_all(*p0, 77);
  ASSERT_TRUE((*st)->load_named_params(*p0));
  const auto b = batch(spec.vocab_size);
  ASSERT_TRUE((*st)->train_step(b.ids, b.rows, b.cols,
                                testing::with_rule(OptimizerRule::kSgd, 1.0f),
                                LossKind::cross_entropy(), ce(b)));
  const auto before = flat(*p0);
  const auto after = flat(*(*st)->export_named_params());
  ASSERT_EQ(before.size(), after.size());
  auto loss_at = [&](const std::vector<std::vector<float>>& values) {
    auto p = *p0;
    size_t k = 0;
    for (auto& blk : p) {
      for (auto& t : blk.tensors) {
        if (k < before.size() && before[k].first.second == t.name) {
          t.payload = values[k++];
        }
      }
    }
    EXPECT_TRUE((*st)->load_named_params(p));
    return static_cast<double>(loss_only(**st, b));
  };
  std::vector<std::vector<float>> base;
  for (const auto& e : before) base.push_back(e.second);
  // Directional derivative along a fixed pseudo-random direction.
  double dot = 0.0;
  std::vector<std::vector<float>> dir = base;
  uint32_t s = 9;
  for (size_t k = 0; k < base.size(); ++k) {
    for (size_t i = 0; i < base[k].size(); ++i) {
      s = s * 1664525u + 1013904223u;
      dir[k][i] = (s >> 31) ? 1.0f : -1.0f;
      const double g = static_cast<double>(before[k].second[i]) - after[k].second[i];
      dot += g * dir[k][i];
    }
  }
  const float h = 1e-3f;
  auto moved = [&](float sign) {
    auto v = base;
    for (size_t k = 0; k < v.size(); ++k) {
      for (size_t i = 0; i < v[k].size(); ++i) v[k][i] += sign * h * dir[k][i];
    }
    return v;
  };
  const double fd = (loss_at(moved(1.0f)) - loss_at(moved(-1.0f))) / (2.0 * h);
  EXPECT_NEAR(dot, fd, 0.02 * std::fabs(fd) + 1e-2) << spec.name;
  // Element checks: the largest gradient element of every tensor.
  size_t checked = 0;
  for (size_t k = 0; k < base.size(); ++k) {
    size_t best = 0;
    double gbest = 0.0;
    for (size_t i = 0; i < base[k].size(); ++i) {
      const double g = static_cast<double>(before[k].second[i]) - after[k].second[i];
      if (std::fabs(g) > std::fabs(gbest)) {
        gbest = g;
        best = i;
      }
    }
    if (std::fabs(gbest) < 1e-3) continue;
    auto up = base, down = base;
    const float e = 1e-3f;
    up[k][best] += e;
    down[k][best] -= e;
    const double fdk = (loss_at(up) - loss_at(down)) / (2.0 * e);
    EXPECT_NEAR(gbest, fdk, 2e-3 + 0.05 * std::fabs(fdk))
        << spec.name << " block " << before[k].first.first << " " << before[k].first.second << "["
        << best << "]";
    ++checked;
  }
  EXPECT_GT(checked, 10u);
}

TEST(ComposedTraining, HybridStageGradientsMatchFiniteDifferences) {
  auto spec = tiny_llama(2);
  spec.name = "tiny-hybrid";
  spec.blocks[0].attention = models::AttentionKind::kGatedDeltaNet;
  spec.linear_attn = models::LinearAttnSpec{2, 1, 4, 4, 3};
  spec.attn_output_gate = true;
  check_stage_gradients(spec);
}

TEST(ComposedTraining, LatentAttentionStageGradientsMatchFiniteDifferences) {
  auto spec = tiny_llama(2);
  spec.name = "tiny-mla";
  for (auto& b : spec.blocks) b.attention = models::AttentionKind::kMla;
  spec.mla = models::MlaSpec{std::optional<uint32_t>(8), 8, 4, 4, 4};
  check_stage_gradients(spec);
  spec.mla->q_lora_rank.reset();
  check_stage_gradients(spec);
}

TEST(ComposedTraining, TransformerStageGradientsMatchFiniteDifferencesThroughExport) {
  check_stage_gradients(tiny_gpt2());
}

}  // namespace
}  // namespace quorvane::backend::composed

namespace quorvane::backend::composed {
namespace {

TEST(ComposedTraining, NormSumsWhatTheBuffersHold) {
  auto spec = tiny_gpt2(1);
  auto st = whole(spec);
  EXPECT_EQ(st->live_grad_norm(), 0.0f);
  auto& t = std::get<cpu::TransformerBlock>(st->blocks()[1]);
  auto& head = std::get<cpu::LmHead>(st->blocks().back());
  t.attn.wq.grad_weight.assign(t.attn.wq.weight.size(), 0.0f);
  t.attn.wq.grad_weight[5] = 3.0f;
  head.lm_head.grad_weight.assign(head.lm_head.weight.size(), 0.0f);
  head.lm_head.grad_weight[0] = 4.0f;
  EXPECT_EQ(st->live_grad_norm(), 5.0f);
  // A bias-free layer's bias buffer never counts.
  t.attn.wq.no_bias = true;
  t.attn.wq.grad_bias.assign(t.attn.wq.out_dim, 100.0f);
  EXPECT_EQ(st->live_grad_norm(), 5.0f);
  t.attn.wq.no_bias = false;
  t.attn.wq.grad_bias.assign(t.attn.wq.out_dim, 0.0f);
  head.lm_head.grad_weight[1] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(st->live_grad_norm(), std::numeric_limits<float>::infinity());
  head.lm_head.grad_weight[2] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(std::isnan(st->live_grad_norm()));
  const auto w = t.attn.wq.weight;
  st->clear_grads();
  EXPECT_EQ(st->live_grad_norm(), 0.0f);
  EXPECT_EQ(t.attn.wq.weight, w);
  EXPECT_EQ(st->opt_step(), 0u);
}

TEST(ComposedTraining, StageWithoutBlocksAndEmbeddingOnlyStages) {
  auto spec = tiny_gpt2(1);
  auto emb = ComposedStage::build_at(1, spec, 0, 1, 64);
  ASSERT_TRUE(emb);
  Tensor in{.shape = {1, 3}, .data = {3.7f, -1.0f, std::nanf("")}, .token_ids = {}};
  auto out = (*emb)->forward(in);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->shape, (std::vector<uint32_t>{1, 3, spec.hidden_dim}));
  const auto& e = std::get<cpu::Embedding>((*emb)->blocks()[0]);
  // Ids 3, 0, 0 at positions 0, 1, 2.
  for (size_t d = 0; d < spec.hidden_dim; ++d) {
    EXPECT_EQ(out->data[d], e.pos[d] + e.tok[3 * spec.hidden_dim + d]);
    EXPECT_EQ(out->data[spec.hidden_dim + d], e.pos[spec.hidden_dim + d] + e.tok[d]);
  }
  Tensor big{.shape = {1, 1}, .data = {1e9f}, .token_ids = {}};
  auto oov = (*emb)->forward(big);
  ASSERT_FALSE(oov);
  EXPECT_TRUE(oov.error().is<BackendError::TokenOutOfVocab>());
}

}  // namespace
}  // namespace quorvane::backend::composed

namespace quorvane::backend::composed {
namespace {

TEST(ComposedTraining, ValueEmbeddingIdsTravelWithTheHiddenRows) {
  auto spec = tiny_llama(2);
  spec.name = "tiny-value-embed";
  spec.value_embeddings = models::ValueEmbeddingConfig{};
  spec.value_embeddings->layers = {1};
  spec.value_embeddings->gate_input_dim = 4;
  check_stage_gradients(spec);
  auto first = ComposedStage::build_at(2, spec, 0, 2, 64);
  auto second = ComposedStage::build_at(2, spec, 2, 4, 64);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::get<cpu::TransformerBlock>((*second)->blocks()[0]).attn.value_embed);
  const auto b = batch(spec.vocab_size);
  Tensor in{.shape = {b.rows, b.cols}, .data = {}, .token_ids = {999}};
  for (uint32_t id : b.ids) in.data.push_back(static_cast<float>(id));
  auto h = (*first)->forward(in);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->token_ids, b.ids);  // the stage's own tokens, not the input's list
  (void)(*second)->set_targets(b.targets);
  Tensor bad = *h;
  bad.token_ids.pop_back();
  auto r = (*second)->forward(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "backend i/o: value embeddings require 12 token ids for [2,6], got 11");
  bad.token_ids = h->token_ids;
  bad.token_ids[0] = spec.vocab_size;
  auto r2 = (*second)->forward(bad);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "backend i/o: value-embedding token id 24 is outside vocab 24");
  auto ok = (*second)->forward(*h);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->shape, std::vector<uint32_t>{1});
}

}  // namespace
}  // namespace quorvane::backend::composed

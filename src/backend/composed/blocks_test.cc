// Family features of the blocks a composed stage builds.
#include "backend/composed/blocks.h"

#include <gtest/gtest.h>

#include "backend/composed/stage.h"
#include "backend/composed/test_util.h"

namespace quorvane::backend::composed {
namespace {

using testing::tiny_gpt2;
using testing::tiny_llama;

cpu::TransformerBlock& layer(ComposedStage& st, size_t j) {
  return std::get<cpu::TransformerBlock>(st.blocks()[j]);
}

TEST(ComposedBlocks, GemmaLayersAlternateLocalAndGlobal) {
  auto spec = tiny_llama(12);
  spec.gemma = models::GemmaConfig{};
  spec.gemma->query_pre_attn_scalar = 16.0f;
  spec.gemma->sliding_window = 4;
  spec.gemma->sliding_window_pattern = 6;
  spec.gemma->rope_local_theta = 500.0f;
  spec.gemma->gelu_gate = true;
  spec.gemma->sandwich_norms = true;
  spec.rope_theta = 1e6f;
  spec.rope_scaling_factor = 8.0f;
  spec.rope_yarn = models::YarnSpec{2.0f, 8, 32.0f, 1.0f, 1.0f};
  spec.rmsnorm_offset_one = true;
  for (size_t l : {0u, 4u, 6u}) {
    auto p = rope_params_for(spec, l);
    EXPECT_EQ(p.theta, 500.0f) << l;
    EXPECT_EQ(p.position_scale, 1.0f);
    EXPECT_FALSE(p.yarn.has_value());
  }
  for (size_t l : {5u, 11u}) {
    auto p = rope_params_for(spec, l);
    EXPECT_EQ(p.theta, 1e6f) << l;
    EXPECT_EQ(p.position_scale, 0.125f);
    EXPECT_TRUE(p.yarn.has_value());
  }
  spec.rope_yarn.reset();  // the tiny rotary table has no room for YaRN's context
  auto st = ComposedStage::build_at(1, spec, 1, 13, 64);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(layer(**st, 0).attn.window, 4u);
  EXPECT_FALSE(layer(**st, 5).attn.window.has_value());
  auto& b = layer(**st, 0);
  EXPECT_EQ(b.attn.scale, 0.25f);
  EXPECT_TRUE(std::get<cpu::SwigluMlp>(b.mlp.kind).gelu_gate);
  EXPECT_TRUE(std::get<cpu::RmsNorm>(b.norm1.kind).offset_one);
  ASSERT_TRUE(b.post_attn_norm && b.post_ffn_norm);
  EXPECT_EQ(std::get<cpu::RmsNorm>(b.post_ffn_norm->kind).gamma, std::vector<float>(16, 0.0f));

  spec.gemma->sliding_window_pattern = 1;
  EXPECT_EQ(rope_params_for(spec, 0).theta, 1e6f);
}

TEST(ComposedBlocks, RotaryWidthRoundsHalfAwayThenToEven) {
  auto spec = tiny_llama();
  spec.head_dim = 128;
  spec.partial_rotary_factor = 0.25f;
  EXPECT_EQ(rope_params_for(spec, 0).rotary_dims, 32u);
  EXPECT_EQ(rounded_even(33.5), 34u);
  EXPECT_EQ(rounded_even(33.4), 32u);
  EXPECT_EQ(rounded_even(-3.0), 0u);
}

TEST(ComposedBlocks, ScheduleWindowFallsThroughAtContextLength) {
  auto spec = tiny_llama(2);
  spec.gpt_oss = models::GptOssConfig{};
  spec.gpt_oss->sliding_window = 8;
  spec.attention_schedule = models::AttentionSchedule{};
  spec.attention_schedule->sliding_windows = {spec.max_seq_len, 3};
  spec.attention_schedule->disabled_layers = {};
  auto st = ComposedStage::build_at(1, spec, 1, 3, 64);
  ASSERT_TRUE(st);
  EXPECT_EQ(layer(**st, 0).attn.window, 8u);  // schedule entry = max_seq_len: GPT-OSS rule
  EXPECT_EQ(layer(**st, 1).attn.window, 3u);

  auto rv = tiny_llama(2);
  rv.revavo = models::RevavoConfig{};
  rv.revavo->layer_is_sliding = {true, true};
  rv.revavo->sliding_window = rv.max_seq_len;
  rv.revavo->swa_rope_theta = 100.0f;
  rv.revavo->swa_partial_rotary_factor = 0.5f;
  rv.revavo->attn_gate = models::RevavoGate::kPerHead;
  auto r = ComposedStage::build_at(1, rv, 1, 3, 64);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(layer(**r, 0).attn.window.has_value());
  EXPECT_EQ(rope_params_for(rv, 0).theta, 100.0f);
  EXPECT_EQ(rope_params_for(rv, 0).rotary_dims, 2u);
  ASSERT_TRUE(layer(**r, 0).attn.g_proj.has_value());
  EXPECT_EQ(layer(**r, 0).attn.g_proj->out_dim, rv.num_heads);
  EXPECT_TRUE(layer(**r, 0).attn.gate_per_head);
  EXPECT_TRUE(layer(**r, 0).attn.g_proj->no_bias);
}

TEST(ComposedBlocks, BiasesOnlyForTheLegacyOperatorSet) {
  auto gpt = tiny_gpt2(1);
  auto a = ComposedStage::build_at(1, gpt, 1, 2, 64);
  EXPECT_FALSE(layer(**a, 0).attn.wq.no_bias);
  gpt.qk_norm = true;
  auto b = ComposedStage::build_at(1, gpt, 1, 2, 64);
  EXPECT_TRUE(layer(**b, 0).attn.wq.no_bias);
  EXPECT_TRUE(std::get<cpu::DenseMlp>(layer(**b, 0).mlp.kind).fc2.no_bias);
}

TEST(ComposedBlocks, MixtureOfExpertsLayersAndGptOssSinks) {
  auto spec = tiny_llama(1);
  spec.blocks[0].moe = models::MoeConfig{4, 5};
  auto bad = ComposedStage::build_at(1, spec, 1, 2, 64);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "backend i/o: MoE experts_per_token 5 invalid for num_experts 4");
  spec.blocks[0].moe = models::MoeConfig{4, 4};
  spec.gpt_oss = models::GptOssConfig{0, 1.702f, 7.0f};
  auto st = ComposedStage::build_at(1, spec, 0, 3, 64);
  ASSERT_TRUE(st) << st.error().message();
  auto& b = layer(**st, 1);
  ASSERT_TRUE(b.attn.sink.has_value());
  EXPECT_EQ(*b.attn.sink, std::vector<float>(4, 0.0f));
  EXPECT_TRUE(std::holds_alternative<cpu::MoeMlp>(b.mlp.kind));
  // The MoE stage trains end to end and exports its experts.
  const auto bt = testing::batch(spec.vocab_size);
  auto s1 = (*st)->train_step(bt.ids, bt.rows, bt.cols, testing::adamw(), LossKind::cross_entropy(),
                              LossInputs{.targets = bt.targets});
  ASSERT_TRUE(s1) << s1.error().message();
  auto p = (*st)->export_named_params();
  ASSERT_TRUE(p);
  EXPECT_NE((*p)[1].get("mlp.experts.3.down_proj.w"), nullptr);
  EXPECT_NE((*p)[1].get("attn.sink"), nullptr);
  EXPECT_EQ((*p)[1].get("mlp.shared.0.gate_proj.w"), nullptr);
  auto other = ComposedStage::build_at(2, spec, 0, 3, 64);
  ASSERT_TRUE((*other)->load_named_params(*p));
  EXPECT_EQ(std::get<cpu::MoeMlp>(layer(**other, 1).mlp.kind).experts[3].down_proj.weight,
            std::get<cpu::MoeMlp>(b.mlp.kind).experts[3].down_proj.weight);
}

}  // namespace
}  // namespace quorvane::backend::composed

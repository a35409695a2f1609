#include "models/deploy_defaults.h"

#include <gtest/gtest.h>

namespace quorvane::models {
namespace {

constexpr BlockSpec kFull{AttentionKind::kStandard, NormKind::kRmsNorm, ActivationKind::kSwiglu,
                          PositionalKind::kRope, std::nullopt};
constexpr BlockSpec kDelta{AttentionKind::kGatedDeltaNet, NormKind::kRmsNorm,
                           ActivationKind::kSwiglu, PositionalKind::kRope, std::nullopt};

ArchSpec family(std::string name, uint32_t max_seq_len) {
  ArchSpec a;
  a.name = std::move(name);
  a.qk_norm = true;
  a.max_seq_len = max_seq_len;
  if (a.name == "qwen3_5-text-hf") a.blocks = {kDelta, kDelta, kDelta, kFull};
  if (a.name == "qwen3-hf") a.blocks = {kFull};
  return a;
}

// The Qwen3.8 27B hybrid layout in every respect.
ArchSpec qwen38_27b() {
  ArchSpec a = family("qwen3_5-text-hf", 262144);
  a.blocks.clear();
  for (int i = 0; i < 64; ++i) a.blocks.push_back(i % 4 == 3 ? kFull : kDelta);
  a.num_blocks = 64;
  a.hidden_dim = 5120;
  a.num_heads = 24;
  a.num_kv_heads = 4;
  a.head_dim = 256;
  a.vocab_size = 248320;
  a.intermediate_size = 17408;
  a.linear_attn = LinearAttnSpec{48, 16, 128, 128, 4};
  a.rope_half_split = true;
  a.attn_output_gate = true;
  a.rmsnorm_offset_one = true;
  a.partial_rotary_factor = 0.25f;
  a.rope_theta = 10000000.0f;
  a.norm_eps = 1e-6f;
  return a;
}

TEST(DeployDefaults, ContextWindowsAndLongWindows) {
  struct Row {
    const char* what;
    ArchSpec a;
    uint32_t training, w0;
  };
  const Row rows[] = {
      {"qwen3.5 long", family("qwen3_5-text-hf", 262144), 8192, 8192},
      {"qwen3.5 short", family("qwen3_5-text-hf", 4096), 4096, 8192},
      {"qwen3", family("qwen3-hf", 40960), 40960, 40960},
      {"other short", family("gpt2", 2048), 2048, 8192},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(training_context(row.a), row.training);
    EXPECT_EQ(default_window(row.a), row.w0);
    EXPECT_FALSE(is_long_window(row.a, row.w0));
    EXPECT_TRUE(is_long_window(row.a, row.w0 + 1));
  }
  EXPECT_TRUE(is_qwen35_family(family("qwen3_5-text-hf", 1)));
  EXPECT_FALSE(is_qwen35_family(family("qwen3-hf", 1)));
}

TEST(DeployDefaults, ValidatedWindowOnlyForTheListedModel) {
  const ArchSpec huge = family("gpt2", 1000000);
  const ArchSpec mid = family("gpt2", 32768);
  EXPECT_EQ(validated_window("qwen/qwen3.8-27b", huge), 262144u);
  EXPECT_EQ(validated_window("Qwen/Qwen3.8-27B", mid), 32768u);
  EXPECT_EQ(validated_window("Qwen/Qwen3.8-27B-Instruct", huge), 1000000u);
  EXPECT_EQ(validated_window(std::nullopt, huge), 1000000u);
  EXPECT_EQ(validated_window(std::nullopt, family("qwen3_5-text-hf", 262144)), 8192u);
}

TEST(DeployDefaults, StagesAndServingRoute) {
  const ArchSpec known = family("qwen3-hf", 40960);
  const ArchSpec other = family("gpt2", 1024);
  struct Row {
    const char* what;
    const ArchSpec& a;
    bool custom;
    std::optional<uint32_t> requested;
    uint32_t family_stages;
    DeploymentStages want;
  };
  const Row rows[] = {
      {"requested wins", other, false, 9u, 2, {false, 9}},
      {"requested wins for a family", known, false, 9u, 2, {false, 9}},
      {"other takes the default", other, false, std::nullopt, 3, {false, 5}},
      {"custom weights take the default", known, true, std::nullopt, 3, {false, 5}},
      {"family count", known, false, std::nullopt, 3, {true, 3}},
      {"family count 0", known, false, std::nullopt, 0, {false, 1}},
      {"family count 1", known, false, std::nullopt, 1, {false, 1}},
      {"family count 7", known, false, std::nullopt, 7, {true, 4}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(deployment_stages(row.a, row.custom, row.requested, 5, row.family_stages), row.want)
        << row.what;
  }
  EXPECT_TRUE(is_m1_deployment(known, false));
  EXPECT_FALSE(is_m1_deployment(known, true));
  EXPECT_FALSE(is_m1_deployment(other, false));
  EXPECT_FALSE(is_m1_deployment(other, true));
  EXPECT_EQ(debug_text(ServingRoute::kNodeArtifact), "NodeArtifact");
  EXPECT_EQ(debug_text(ServingRoute::kLegacy), "Legacy");
}

TEST(DeployDefaults, Qwen38HybridLayoutIsRecognisedExactly) {
  EXPECT_TRUE(serves_qwen38_27b_hybrid(qwen38_27b()));
  struct Row {
    const char* what;
    void (*change)(ArchSpec&);
    bool want;
  };
  const Row rows[] = {
      {"ffn from ratio", [](ArchSpec& a) { a.intermediate_size.reset(), a.mlp_ratio = 3; }, false},
      {"rotary 0.2", [](ArchSpec& a) { a.partial_rotary_factor = 0.2f; }, false},
      {"rotary 65/256", [](ArchSpec& a) { a.partial_rotary_factor = 65.0f / 256; }, true},
      {"rotary 63.5/256 rounds up to 64",
       [](ArchSpec& a) { a.partial_rotary_factor = 63.5f / 256; }, true},
      {"rotary 65.5/256 rounds up to 66",
       [](ArchSpec& a) { a.partial_rotary_factor = 65.5f / 256; }, false},
      {"rotary absent", [](ArchSpec& a) { a.partial_rotary_factor.reset(); }, false},
      {"tied embeddings", [](ArchSpec& a) { a.tie_word_embeddings = true; }, false},
      {"untied flag false", [](ArchSpec& a) { a.tie_word_embeddings = false; }, true},
      {"extra block", [](ArchSpec& a) { a.blocks.push_back(kFull); }, false},
      {"vision", [](ArchSpec& a) { a.vision = VisionSpec{}; }, false},
      {"kv heads absent", [](ArchSpec& a) { a.num_kv_heads.reset(); }, false},
      {"gate absent", [](ArchSpec& a) { a.attn_output_gate.reset(); }, false},
      {"block order", [](ArchSpec& a) { std::swap(a.blocks[0], a.blocks[3]); }, false},
      {"expert block",
       [](ArchSpec& a) {
         a.blocks[5].moe = MoeConfig{8, 2};
       },
       false},
      {"norm eps", [](ArchSpec& a) { a.norm_eps = 1e-5f; }, false},
      {"name is free", [](ArchSpec& a) { a.name = "anything"; }, true},
  };
  for (const Row& row : rows) {
    ArchSpec a = qwen38_27b();
    row.change(a);
    EXPECT_EQ(serves_qwen38_27b_hybrid(a), row.want) << row.what;
  }
}

}  // namespace
}  // namespace quorvane::models

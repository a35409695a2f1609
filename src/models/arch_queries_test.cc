#include <gtest/gtest.h>

#include "models/arch_spec.h"

namespace quorvane::models {
namespace {

constexpr BlockSpec kGpt2Block{AttentionKind::kStandard, NormKind::kLayerNorm,
                               ActivationKind::kGelu, PositionalKind::kLearned, std::nullopt};
constexpr BlockSpec kLlamaBlock{AttentionKind::kStandard, NormKind::kRmsNorm,
                                ActivationKind::kSwiglu, PositionalKind::kRope, std::nullopt};
constexpr BlockSpec kDeltaBlock{AttentionKind::kGatedDeltaNet, NormKind::kRmsNorm,
                                ActivationKind::kSwiglu, PositionalKind::kRope, std::nullopt};
constexpr BlockSpec kMoeBlock{AttentionKind::kStandard, NormKind::kRmsNorm, ActivationKind::kSwiglu,
                              PositionalKind::kRope, MoeConfig{8, 2}};
constexpr BlockSpec kV4Block{AttentionKind::kDeepseekV4, NormKind::kRmsNorm,
                             ActivationKind::kSwiglu, PositionalKind::kRope, std::nullopt};

ArchSpec arch(std::string name, std::optional<bool> qk_norm, std::vector<BlockSpec> blocks) {
  ArchSpec a;
  a.name = std::move(name);
  a.qk_norm = qk_norm;
  a.blocks = std::move(blocks);
  a.num_blocks = static_cast<uint32_t>(a.blocks.size());
  a.max_seq_len = 8192;
  return a;
}

TEST(ArchQueries, SourceFamilyNeedsTheTagQkNormAndTheFamilyShape) {
  struct Row {
    ArchSpec a;
    const char* family;  // tag of a known family, or the name carried by other
    bool known;
  };
  const Row rows[] = {
      {arch("qwen3-hf", true, {kLlamaBlock, kLlamaBlock}), "qwen3-hf", true},
      {arch("qwen3-hf", true, {}), "qwen3-hf", true},
      {arch("qwen3-hf", false, {kLlamaBlock}), "qwen3-hf", false},
      {arch("qwen3-hf", std::nullopt, {kLlamaBlock}), "qwen3-hf", false},
      {arch("qwen3-hf", true, {kLlamaBlock, kMoeBlock}), "qwen3-hf", false},
      {arch("qwen3-hf", true, {kLlamaBlock, kV4Block}), "qwen3-hf", false},
      {arch("QWEN3-HF", true, {kLlamaBlock}), "QWEN3-HF", false},
      {arch("qwen3_5-text-hf", true, {kDeltaBlock, kDeltaBlock, kDeltaBlock, kLlamaBlock}),
       "qwen3_5-text-hf", true},
      {arch("qwen3_5-text-hf", true, {kLlamaBlock}), "qwen3_5-text-hf", false},
      {arch("qwen3_5-text-hf", true, {kDeltaBlock, kMoeBlock}), "qwen3_5-text-hf", false},
      {arch("qwen3_5_moe-text-hf", true, {kDeltaBlock, kMoeBlock}), "qwen3_5_moe-text-hf", true},
      {arch("qwen3_5_moe-text-hf", true, {kDeltaBlock, kDeltaBlock}), "qwen3_5_moe-text-hf", false},
      {arch("qwen3_5_moe-text-hf", true, {kDeltaBlock, kMoeBlock, kV4Block}), "qwen3_5_moe-text-hf",
       false},
      {arch("llama-hf", true, {kLlamaBlock}), "llama-hf", false},
  };
  for (const Row& row : rows) {
    SourceFamily f = row.a.source_family();
    EXPECT_EQ(f.is_known(), row.known) << row.a.name;
    EXPECT_EQ(f.name(), row.family);
  }
  const SourceFamily moe =
      arch("qwen3_5_moe-text-hf", true, {kDeltaBlock, kMoeBlock}).source_family();
  ASSERT_TRUE(moe.known());
  EXPECT_EQ(moe.known()->variant, 2);
  EXPECT_TRUE(moe.known()->routed_experts && moe.known()->hybrid_attention);
  EXPECT_FALSE(moe.known()->plain_weight_layout);
  EXPECT_EQ(std::vector<std::string_view>(moe.known()->model_types.begin(),
                                          moe.known()->model_types.end()),
            (std::vector<std::string_view>{"qwen3_5_moe", "qwen3_5_moe_text"}));
}

TEST(ArchQueries, TheThreeKnownFamilyRecords) {
  struct Row {
    std::string_view tag;
    std::vector<std::string_view> model_types;
    uint8_t variant;
    bool hybrid, routed, plain, qwen3_only;
  };
  const Row rows[] = {
      {"qwen3-hf", {"qwen3"}, 0, false, false, true, true},
      {"qwen3_5-text-hf", {"qwen3_5", "qwen3_5_text"}, 1, true, false, false, false},
      {"qwen3_5_moe-text-hf", {"qwen3_5_moe", "qwen3_5_moe_text"}, 2, true, true, false, false},
  };
  ASSERT_EQ(kHfFamilies.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const HfFamily& f = kHfFamilies[i];
    EXPECT_EQ(f.tag, rows[i].tag);
    EXPECT_EQ(std::vector<std::string_view>(f.model_types.begin(), f.model_types.end()),
              rows[i].model_types);
    EXPECT_EQ(f.variant, rows[i].variant);
    EXPECT_EQ(f.hybrid_attention, rows[i].hybrid) << f.tag;
    EXPECT_EQ(f.routed_experts, rows[i].routed) << f.tag;
    EXPECT_EQ(f.plain_weight_layout, rows[i].plain) << f.tag;
    EXPECT_EQ(f.qwen3_only, rows[i].qwen3_only) << f.tag;
  }
}

TEST(ArchQueries, LegacyGpt2OperatorSet) {
  struct Row {
    const char* what;
    ArchSpec a;
    bool legacy;
  };
  ArchSpec gated = arch("g", std::nullopt, {kGpt2Block});
  gated.attn_output_gate = true;
  ArchSpec linear = arch("l", false, {kGpt2Block});
  linear.linear_attn = LinearAttnSpec{};
  ArchSpec flags_false = arch("f", false, {kGpt2Block, kGpt2Block});
  flags_false.attn_output_gate = false;
  BlockSpec gpt2_moe = kGpt2Block;
  gpt2_moe.moe = MoeConfig{2, 1};
  const Row rows[] = {
      {"gpt2 blocks", arch("gpt2", std::nullopt, {kGpt2Block, kGpt2Block}), true},
      {"no blocks", arch("e", std::nullopt, {}), true},
      {"flags present but false", flags_false, true},
      {"qk norm", arch("q", true, {kGpt2Block}), false},
      {"output gate", gated, false},
      {"linear attention", linear, false},
      {"llama block", arch("m", std::nullopt, {kGpt2Block, kLlamaBlock}), false},
      {"expert block", arch("x", std::nullopt, {gpt2_moe}), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.a.is_legacy_gpt2_opset(), row.legacy) << row.what;
    EXPECT_EQ(row.a.uses_projection_bias(), row.legacy) << row.what;
  }
}

TEST(ArchQueries, PerLayerAttentionAndValueEmbeddings) {
  ArchSpec a = arch("s", std::nullopt, {kGpt2Block});
  EXPECT_TRUE(a.layer_uses_attention(0));
  EXPECT_TRUE(a.layer_uses_attention(1000));  // beyond the block list
  EXPECT_EQ(a.value_embedding_at_layer(1), nullptr);
  a.attention_schedule = AttentionSchedule{{3, 7, 3}, {}};
  EXPECT_FALSE(a.layer_uses_attention(3));
  EXPECT_TRUE(a.layer_uses_attention(4));
  EXPECT_FALSE(a.layer_uses_attention(7));
  a.value_embeddings = ValueEmbeddingConfig{{1, 3}};
  for (uint32_t layer : {0u, 2u, 4u}) EXPECT_EQ(a.value_embedding_at_layer(layer), nullptr);
  for (uint32_t layer : {1u, 3u})
    EXPECT_EQ(a.value_embedding_at_layer(layer), &*a.value_embeddings);
}

TEST(ArchQueries, ActiveSlidingWindowTakesTheFirstFamilyRecordBelowTheContext) {
  struct Row {
    const char* what;
    std::optional<GemmaConfig> gemma;
    std::optional<RevavoConfig> revavo;
    std::optional<GptOssConfig> gpt_oss;
    uint32_t max_seq_len;
    std::optional<uint32_t> want;
  };
  const GemmaConfig gemma{256.0f, true, 1024, 6, 10000.0f, true, true};
  GemmaConfig gemma_p1 = gemma;
  gemma_p1.sliding_window_pattern = 1;
  const RevavoConfig revavo_on{4096, {false, true}, {}, std::nullopt, 1.0f, 1.0f};
  const RevavoConfig revavo_off{4096, {false, false}, {}, std::nullopt, 1.0f, 1.0f};
  const GptOssConfig oss{128, 1.702f, 7.0f};
  const Row rows[] = {
      {"gemma", gemma, std::nullopt, std::nullopt, 8192, 1024u},
      {"gemma window at the context", gemma, std::nullopt, std::nullopt, 1024, std::nullopt},
      {"gemma pattern 1", gemma_p1, revavo_on, oss, 8192, std::nullopt},
      {"revavo sliding", std::nullopt, revavo_on, oss, 8192, 4096u},
      {"revavo none sliding hides gpt-oss", std::nullopt, revavo_off, oss, 8192, std::nullopt},
      {"gpt-oss", std::nullopt, std::nullopt, oss, 8192, 128u},
      {"gpt-oss above the context", std::nullopt, std::nullopt, oss, 100, std::nullopt},
      {"none", std::nullopt, std::nullopt, std::nullopt, 8192, std::nullopt},
  };
  for (const Row& row : rows) {
    ArchSpec a;
    a.gemma = row.gemma;
    a.revavo = row.revavo;
    a.gpt_oss = row.gpt_oss;
    a.max_seq_len = row.max_seq_len;
    a.attention_schedule = AttentionSchedule{{}, {16u}};  // never consulted
    EXPECT_EQ(a.active_sliding_window(), row.want) << row.what;
  }
}

TEST(ArchQueries, MlxTrainBatchCap) {
  BlockSpec relu2 = kGpt2Block;
  relu2.activation = ActivationKind::kReluSquared;
  BlockSpec rms_only = kGpt2Block;
  rms_only.norm = NormKind::kRmsNorm;
  struct Row {
    const char* what;
    ArchSpec a;
    std::optional<uint32_t> want;
  };
  const Row rows[] = {
      {"gpt2", arch("g", std::nullopt, {kGpt2Block}), std::nullopt},
      {"empty", arch("e", false, {}), std::nullopt},
      {"empty with qk norm", arch("e", true, {}), 1u},
      {"llama", arch("l", std::nullopt, {kLlamaBlock}), 1u},
      {"relu squared", arch("r", std::nullopt, {relu2}), 1u},
      {"rms norm only", arch("r", std::nullopt, {rms_only}), 1u},
      {"delta net", arch("d", std::nullopt, {kDeltaBlock}), 1u},
      {"llama with a v4 block", arch("v", std::nullopt, {kLlamaBlock, kV4Block}), std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(row.a.mlx_train_batch_cap(), row.want) << row.what;
}

TEST(ArchQueries, LayerCountsAreBounded) {
  ArchSpec a;
  a.num_blocks = kMaxLayers;
  EXPECT_TRUE(a.check_layer_counts());
  a.num_blocks = kMaxLayers + 1;
  auto r = a.check_layer_counts();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ArchErrorKind::kTooManyLayers);
  EXPECT_EQ(r.error().message(), "architecture has 65537 blocks, above the limit of 65536");
  a.num_blocks = 0;
  a.blocks.resize(kMaxLayers + 1);
  EXPECT_EQ(a.check_layer_counts().error().message(),
            "architecture has 65537 block entries, above the limit of 65536");
}

}  // namespace
}  // namespace quorvane::models

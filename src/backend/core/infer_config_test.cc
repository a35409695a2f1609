#include "backend/core/infer_config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "backend/core/backend.h"
#include "backend/core/device.h"
#include "models/arch_spec.h"

namespace quorvane::backend {
namespace {

// A fake environment for one test.
struct Env {
  std::map<std::string, std::string> vars;
  std::vector<std::string> reads;
  EnvLookup lookup() {
    return [this](const char* n) -> const char* {
      reads.emplace_back(n);
      auto it = vars.find(n);
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  }
};

TEST(InferConfig, ReadsEveryVariableInTableOrder) {
  Env env;
  env.vars["QUORVANE_DECODE_SDPA"] = "true";
  env.vars["QUORVANE_MLX_WARM"] = "\xff\xfe";  // not UTF-8: unset
  auto cfg = InferConfig::from_env(env.lookup());
  const std::vector<std::string> names = {
      "QUORVANE_INFER_QUANT_SCHEDULE",  "QUORVANE_MOE_EXPERT_QUANT_SCHEDULE",
      "QUORVANE_INFER_NATIVE",          "QUORVANE_V4_EXPERT_QUANT_BITS",
      "QUORVANE_V4_EXPERT_QUANT_GROUP", "QUORVANE_V4_WT_TRANSPOSED",
      "QUORVANE_V4_NONROUTED_QUANT",    "QUORVANE_INFER_SWA_MEM",
      "QUORVANE_V4_PIN_ARTIFACT",       "QUORVANE_MLX_WARM",
      "QUORVANE_MLX_WARM_THREADS",      "QUORVANE_MLX_MEM_POLICY",
      "QUORVANE_MLX_MEM_UTIL",          "QUORVANE_MLX_WIRED_FRAC",
      "QUORVANE_MLX_WIRED_LIMIT",       "QUORVANE_MLX_MEMORY_LIMIT",
      "QUORVANE_MLX_CACHE_LIMIT",       "QUORVANE_MLX_RESIDENCY_KEEPALIVE_MS",
      "QUORVANE_COMPILE_PREFILL",       "QUORVANE_COMPILE_ATTN",
      "QUORVANE_ATTN_CAP_BUCKET",       "QUORVANE_PIPELINE_DECODE",
      "QUORVANE_DECODE_STREAM_BF16",    "QUORVANE_DECODE_SDPA",
      "QUORVANE_DECODE_KV_STEP",        "QUORVANE_LONG_LEVERS",
      "QUORVANE_QWEN38_DFLASH2_DRAFT",  "QUORVANE_DFLASH2_GRAPH"};
  EXPECT_EQ(env.reads, names);
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(name(static_cast<InferVar>(i)), names[i]);
  EXPECT_EQ(cfg.get(InferVar::kDecodeSdpa), "true");
  EXPECT_EQ(cfg.get(InferVar::kMlxWarm), std::nullopt);
  EXPECT_EQ(cfg.memory_caps, std::nullopt);
  EXPECT_EQ(cfg.kv_window, std::nullopt);
  EXPECT_EQ(cfg.kv_dtype, protocol::KvDtype::kF32);
  EXPECT_EQ(cfg.weights.state, WeightsSetting::State::kNotDeclared);
  // Nothing is cached: a second call reads again.
  env.vars["QUORVANE_DECODE_SDPA"] = "0";
  EXPECT_EQ(InferConfig::from_env(env.lookup()).get(InferVar::kDecodeSdpa), "0");
}

TEST(InferConfig, ServingCopiesTheDeployment) {
  Env env;
  protocol::InferenceConfig dep;
  dep.kv_window = 0;
  dep.kv_dtype = protocol::KvDtype::kInt8;
  dep.weights.precision = protocol::ServingPrecision::kInt8;
  auto cfg = InferConfig::serving(dep, env.lookup());
  EXPECT_EQ(cfg.kv_window, 0u);
  EXPECT_EQ(cfg.kv_dtype, protocol::KvDtype::kInt8);
  EXPECT_EQ(cfg.weights.state, WeightsSetting::State::kDeclared);
  EXPECT_EQ(cfg.weights.weights, dep.weights);
}

TEST(InferConfig, AttnCapBucket) {
  const std::pair<std::optional<std::string>, uint64_t> cases[] = {
      {std::nullopt, 128}, {"max", 0},   {"0", 0},  {"+64", 64},
      {"-1", 128},         {"64k", 128}, {"", 128}, {"99999999999999999999", 128},
      {"MAX", 128},
  };
  for (const auto& [text, want] : cases) {
    InferConfig cfg;
    cfg.env[static_cast<size_t>(InferVar::kAttnCapBucket)] = text;
    EXPECT_EQ(cfg.attn_cap_bucket(), want) << text.value_or("<unset>");
  }
}

TEST(InferConfig, ResidencyKeepalive) {
  using std::chrono::milliseconds;
  const std::pair<std::optional<std::string>, std::optional<milliseconds>> cases[] = {
      {std::nullopt, milliseconds(1000)},
      {" 250 ", milliseconds(250)},
      {"0", std::nullopt},
      {"9999999", milliseconds(3'600'000)},
      {"abc", milliseconds(1000)},
      {"", milliseconds(1000)},
      {"+5", milliseconds(5)},
  };
  for (const auto& [text, want] : cases) {
    InferConfig cfg;
    cfg.env[static_cast<size_t>(InferVar::kMlxResidencyKeepaliveMs)] = text;
    EXPECT_EQ(cfg.residency_keepalive(), want) << text.value_or("<unset>");
  }
}

TEST(InferConfig, Switches) {
  InferConfig cfg;
  EXPECT_TRUE(cfg.infer_native());
  EXPECT_TRUE(cfg.pipeline_decode());
  cfg.env[static_cast<size_t>(InferVar::kInferNative)] = "false";
  cfg.env[static_cast<size_t>(InferVar::kPipelineDecode)] = "off";
  EXPECT_TRUE(cfg.infer_native());
  EXPECT_TRUE(cfg.pipeline_decode());
  cfg.env[static_cast<size_t>(InferVar::kInferNative)] = "0";
  cfg.env[static_cast<size_t>(InferVar::kPipelineDecode)] = "false";
  EXPECT_FALSE(cfg.infer_native());
  EXPECT_FALSE(cfg.pipeline_decode());
}

models::ArchSpec arch(std::string name, uint32_t max_seq) {
  models::ArchSpec a;
  a.name = std::move(name);
  a.max_seq_len = max_seq;
  return a;
}

TEST(InferConfig, RopePositions) {
  InferConfig cfg;
  cfg.kv_window = 1000;
  EXPECT_EQ(cfg.rope_positions(arch("toy", 32768)), 1024u);
  cfg.kv_window = 0;
  EXPECT_EQ(cfg.rope_positions(arch("toy", 32768)), 256u);
  cfg.kv_window = 100000;
  EXPECT_EQ(cfg.rope_positions(arch("toy", 32768)), 32768u);
  cfg.kv_window = 0xFFFFFFFFu;  // rounding up must not wrap
  EXPECT_EQ(cfg.rope_positions(arch("toy", 32768)), 32768u);
  cfg.kv_window.reset();
  EXPECT_EQ(cfg.rope_positions(arch("toy", 131072)), 131072u);
  // The Qwen3.5 text family caps its context; Qwen3 doesn't.
  constexpr models::BlockSpec kLlama{models::AttentionKind::kStandard, models::NormKind::kRmsNorm,
                                     models::ActivationKind::kSwiglu, models::PositionalKind::kRope,
                                     std::nullopt};
  constexpr models::BlockSpec kDelta{models::AttentionKind::kGatedDeltaNet,
                                     models::NormKind::kRmsNorm, models::ActivationKind::kSwiglu,
                                     models::PositionalKind::kRope, std::nullopt};
  auto qwen35 = arch("qwen3_5-text-hf", 131072);
  qwen35.qk_norm = true;
  qwen35.blocks = {kDelta, kDelta, kDelta, kLlama};
  qwen35.num_blocks = 4;
  ASSERT_TRUE(qwen35.source_family().is_known());
  EXPECT_EQ(cfg.rope_positions(qwen35), 8192u);
  auto qwen3 = arch("qwen3-hf", 131072);
  qwen3.qk_norm = true;
  qwen3.blocks = {kLlama};
  qwen3.num_blocks = 1;
  ASSERT_TRUE(qwen3.source_family().is_known());
  EXPECT_EQ(cfg.rope_positions(qwen3), 131072u);
}

TEST(InferConfig, ValidateSchedules) {
  InferConfig cfg;
  EXPECT_TRUE(cfg.validate_schedules());
  cfg.env[0] = "0-3:bf16, 4-:int8";
  cfg.env[1] = "*:int4";
  EXPECT_TRUE(cfg.validate_schedules());
  cfg.env[0] = "3:INT8";
  cfg.env[1] = "garbage";
  auto r = cfg.validate_schedules();
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<BackendError::Config>());
  EXPECT_EQ(r.error().message(),
            "serving config rejected: QUORVANE_INFER_QUANT_SCHEDULE: malformed decode precision "
            "schedule: entry `3:INT8`: `INT8` is not a precision (want one of f32, bf16, int8, "
            "int4)");
  cfg.env[0].reset();
  EXPECT_NE(cfg.validate_schedules().error().message().find("QUORVANE_MOE_EXPERT_QUANT_SCHEDULE"),
            std::string::npos);
}

TEST(InferConfig, CheckWeights) {
  InferConfig cfg;
  EXPECT_TRUE(cfg.check_weights(true));
  cfg.weights.state = WeightsSetting::State::kUnset;
  EXPECT_TRUE(cfg.check_weights(true));
  cfg.weights.state = WeightsSetting::State::kDeclared;
  EXPECT_TRUE(cfg.check_weights(false));
  EXPECT_EQ(cfg.check_weights(true).error().message(),
            "serving config rejected: serving weights do not fit this model "
            "(missing-expert-precision)");
  cfg.weights.weights.expert_precision = protocol::ServingPrecision::kInt4;
  EXPECT_TRUE(cfg.check_weights(true));
  EXPECT_EQ(cfg.check_weights(false).error().message(),
            "serving config rejected: serving weights do not fit this model "
            "(unexpected-expert-precision)");
}

TEST(DeviceBuild, LayerPrecisionFromServingWeights) {
  using protocol::ServingPrecision;
  InferConfig cfg;
  EXPECT_EQ(decoder_weight_precision(cfg, true),
            (LayerPrecision{ServingPrecision::kBf16, protocol::QuantGroup::kG64,
                            ServingPrecision::kInt4}));
  EXPECT_EQ(decoder_weight_precision(cfg, false)->dense, ServingPrecision::kInt4);
  cfg.weights.state = WeightsSetting::State::kDeclared;
  cfg.weights.weights.precision = ServingPrecision::kInt8;
  cfg.weights.weights.quant_group = protocol::QuantGroup::kG128;
  EXPECT_EQ(decoder_weight_precision(cfg, true),
            (LayerPrecision{ServingPrecision::kInt8, protocol::QuantGroup::kG128,
                            ServingPrecision::kInt8}));
  cfg.weights.weights.expert_precision = ServingPrecision::kInt4;
  EXPECT_EQ(decoder_weight_precision(cfg, true)->experts, ServingPrecision::kInt4);
  cfg.weights.state = WeightsSetting::State::kUnset;
  EXPECT_EQ(decoder_weight_precision(cfg, true), std::nullopt);
}

TEST(DecodeFlags, OnlyExactlyOne) {
  Env env;
  env.vars["QUORVANE_NATIVE_NVFP4_WO"] = "1";
  env.vars["QUORVANE_NATIVE_NVFP4_QKV"] = "true";
  EXPECT_EQ(DecodeFlags::from_env(env.lookup()).bits, 4);
  env.vars["QUORVANE_REVAVO_FUSED_QK_NORM"] = "1";
  env.vars["QUORVANE_REVAVO_FUSED_BF16_WO"] = " 1";
  EXPECT_EQ(DecodeFlags::from_env(env.lookup()).bits, 5);
}

TEST(Backend, LayerRangeMustLieWithinTheModel) {
  EXPECT_TRUE(check_layer_range({0, 14}, 14));
  EXPECT_TRUE(check_layer_range({3, 4}, 14));
  EXPECT_EQ(check_layer_range({10, 15}, 14).error().message(),
            "backend i/o: invalid layer_range 10..15 for model with 14 blocks");
  EXPECT_FALSE(check_layer_range({5, 5}, 14));
  EXPECT_FALSE(check_layer_range({6, 5}, 14));
}

}  // namespace
}  // namespace quorvane::backend

#include "protocol/inference_config.h"

#include <gtest/gtest.h>

#include <vector>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

constexpr std::string_view kWeights = R"("weights": {"precision": "int8", "quant_group": 32})";

TEST(InferenceConfig, MissingOptionalKeysTakeTheirDefaults) {
  auto cfg = wire::from_json<InferenceConfig>("{" + std::string(kWeights) +
                                              R"(, "kv_dtype": "f16", "later_knob": [1, {}]})");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->max_batch, 8u);
  EXPECT_EQ(cfg->kv_window, 2048u);
  EXPECT_EQ(cfg->inflight_depth, 4u);
  EXPECT_EQ(cfg->score_max_batch, 64u);
  EXPECT_TRUE(cfg->prefix_reuse);
  EXPECT_EQ(cfg->prefill_chunk_tokens, 512u);
  EXPECT_TRUE(cfg->pipeline_batch);
  EXPECT_EQ(cfg->pipeline_batch_coalesce_us, 0u);
  EXPECT_EQ(cfg->weights,
            (ServingWeights{ServingPrecision::kInt8, std::nullopt, QuantGroup::kG32}));
  EXPECT_EQ(cfg->kv_dtype, KvDtype::kF16);
  EXPECT_EQ(*wire::from_json<InferenceConfig>(wire::to_json(*cfg)), *cfg);
}

TEST(InferenceConfig, JsonRefusalsAndAcceptances) {
  const std::string w(kWeights);
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"{" + w + R"(, "prefix_reuse": false, "kv_dtype": "int8"})", ""},
      {"{" + w + R"(, "kv_dtype": {"int8": null}})", ""},
      {"{" + w + R"(, "prefix_reuse": null, "kv_dtype": "int8"})",
       "invalid type: null, expected a boolean"},
      {"{" + w + "}", "missing field `kv_dtype`"},
      {R"({"max_batch": 2})", "missing field `weights`"},
      {R"({"kv_dtype": "f32"})", "missing field `weights`"},
      {"{" + w + R"(, "kv_dtype": "BF16"})",
       "unknown variant `BF16`, expected one of `f32`, `f16`, `bf16`, `int8`"},
      {"{" + w + R"(, "kv_dtype": "fp16"})",
       "unknown variant `fp16`, expected one of `f32`, `f16`, `bf16`, `int8`"},
      {"{" + w + R"(, "kv_dtype": "f32", "max_batch": 4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"{" + w + R"(, "kv_dtype": "f32", "max_batch": -1})",
       "invalid value: integer `-1`, expected u32"},
      {"{" + w + R"(, "kv_dtype": "f32", "kv_dtype": "f32"})", "duplicate field `kv_dtype`"},
      {"{" + w + "," + w + R"(, "kv_dtype": "f32"})", "duplicate field `weights`"},
  };
  for (const Case& c : cases) {
    auto r = wire::from_json<InferenceConfig>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text, c.error) << c.text;
    }
  }
  auto off =
      wire::from_json<InferenceConfig>("{" + w + R"(, "prefix_reuse": false, "kv_dtype": "int8"})");
  EXPECT_FALSE(off->prefix_reuse);
}

TEST(InferenceConfig, BinaryLengthsAndRefusals) {
  InferenceConfig cfg;
  cfg.weights = {ServingPrecision::kInt4, std::nullopt, QuantGroup::kG64};
  EXPECT_EQ(wire::encoded_len(cfg), 30u);
  cfg.weights.expert_precision = ServingPrecision::kInt8;
  const std::vector<uint8_t> good = *wire::encode(cfg);
  ASSERT_EQ(good.size(), 31u);
  struct Case {
    size_t offset;
    uint8_t byte;
    const char* error;
  } cases[] = {
      {30, 4, "Unexpected variant tag: 4"},           // kv_dtype
      {16, 2, "Invalid bool representation: 2"},      // prefix_reuse
      {21, 255, "Invalid bool representation: 255"},  // pipeline_batch
      {26, 3, "Unexpected variant tag: 3"},           // weights.precision
      {29, 3, "Unexpected variant tag: 3"},           // weights.quant_group
  };
  for (const Case& c : cases) {
    auto bytes = good;
    bytes[c.offset] = c.byte;
    auto r = wire::decode<InferenceConfig>(bytes);
    ASSERT_FALSE(r) << c.offset;
    EXPECT_EQ(r.error().message(), c.error) << c.offset;
  }
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_EQ(wire::decode<InferenceConfig>(std::span(good.data(), n)).error().message(),
              "Unexpected length of input");
  }
}

TEST(InferenceConfig, DebugListsEveryField) {
  InferenceConfig cfg;
  EXPECT_EQ(wire::debug(cfg),
            "InferenceConfig { max_batch: 8, kv_window: 2048, inflight_depth: 4, "
            "score_max_batch: 64, prefix_reuse: true, prefill_chunk_tokens: 512, "
            "pipeline_batch: true, pipeline_batch_coalesce_us: 0, weights: ServingWeights { "
            "precision: Bf16, expert_precision: None, quant_group: G64 }, kv_dtype: Bf16 }");
}

}  // namespace
}  // namespace quorvane::protocol

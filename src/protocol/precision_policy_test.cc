#include "protocol/precision_policy.h"

#include <gtest/gtest.h>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

template <class T>
std::string json_refusal(std::string_view text) {
  auto r = wire::from_json<T>(text);
  return r ? std::string("accepted") : r.error().text;
}

TEST(PrecisionPolicy, JsonNamesAreExactAndCaseSensitive) {
  EXPECT_EQ(*wire::from_json<TrainingPrecision>(R"("fp8_e4m3")"), TrainingPrecision::kFp8E4m3);
  EXPECT_EQ(*wire::from_json<TrainingPrecision>(R"({"bf16": null})"), TrainingPrecision::kBf16);
  EXPECT_EQ(*wire::from_json<MatmulPolicy>(R"("cublas_lt")"), MatmulPolicy::kCublasLt);
  EXPECT_EQ(*wire::from_json<MatmulPolicy>(R"("register_blocked")"),
            MatmulPolicy::kRegisterBlocked);
  const std::pair<std::string, std::string> rows[] = {
      {json_refusal<TrainingPrecision>(R"("F32")"),
       "unknown variant `F32`, expected one of `f32`, `bf16`, `fp8_e4m3`"},
      {json_refusal<TrainingPrecision>(R"("BF16")"),
       "unknown variant `BF16`, expected one of `f32`, `bf16`, `fp8_e4m3`"},
      {json_refusal<TrainingPrecision>(R"("fp8e4m3")"),
       "unknown variant `fp8e4m3`, expected one of `f32`, `bf16`, `fp8_e4m3`"},
      {json_refusal<MatmulPolicy>(R"("Auto")"),
       "unknown variant `Auto`, expected one of `reference`, `register_blocked`, `wmma_bf16`, "
       "`cublas_lt`, `auto`"},
      {json_refusal<MatmulPolicy>("4"), "invalid type: integer `4`, expected enum MatmulPolicy"},
  };
  for (const auto& [got, want] : rows) EXPECT_EQ(got, want);
}

TEST(PrecisionPolicy, RmsNormBackwardIsTaggedByKind) {
  auto sep = wire::from_json<RmsNormBackwardPolicy>(R"({"kind": "separate", "max_blocks": 3})");
  ASSERT_TRUE(sep) << sep.error().message();
  EXPECT_EQ(*sep, RmsNormBackwardPolicy{});
  auto zero = wire::from_json<RmsNormBackwardPolicy>(R"({"max_blocks": 0, "kind": "fused_gamma"})");
  ASSERT_TRUE(zero) << zero.error().message();
  EXPECT_EQ(*zero, RmsNormBackwardPolicy(RmsNormFusedGamma{0}));
  const std::pair<std::string, std::string> rows[] = {
      {json_refusal<RmsNormBackwardPolicy>(R"("separate")"),
       "invalid type: string \"separate\", expected internally tagged enum RmsNormBackwardPolicy"},
      {json_refusal<RmsNormBackwardPolicy>(R"({"kind": "fused_gamma"})"),
       "missing field `max_blocks`"},
      {json_refusal<RmsNormBackwardPolicy>(R"({"max_blocks": 1})"), "missing field `kind`"},
      {json_refusal<RmsNormBackwardPolicy>(R"({"kind": "fused"})"),
       "unknown variant `fused`, expected `separate` or `fused_gamma`"},
      {json_refusal<RmsNormBackwardPolicy>(
           R"({"kind": "fused_gamma", "max_blocks": 1, "max_blocks": 2})"),
       "duplicate field `max_blocks`"},
  };
  for (const auto& [got, want] : rows) EXPECT_EQ(got, want);
}

TEST(PrecisionPolicy, BinaryTagsAndRefusals) {
  EXPECT_EQ(*wire::encode(RmsNormBackwardPolicy{RmsNormFusedGamma{8}}),
            (std::vector<uint8_t>{1, 8, 0, 0, 0}));
  EXPECT_EQ(*wire::encode(RmsNormBackwardPolicy{}), (std::vector<uint8_t>{0}));
  EXPECT_EQ(*wire::encode(TrainingPrecision::kFp8E4m3), (std::vector<uint8_t>{2}));
  EXPECT_EQ(*wire::encode(MatmulPolicy::kAuto), (std::vector<uint8_t>{4}));
  auto refusal = [](auto tag, std::vector<uint8_t> bytes) {
    auto r = wire::decode<decltype(tag)>(bytes);
    return r ? std::string("accepted") : r.error().message();
  };
  EXPECT_EQ(refusal(MatmulPolicy{}, {5}), "Unexpected variant tag: 5");
  EXPECT_EQ(refusal(TrainingPrecision{}, {3}), "Unexpected variant tag: 3");
  EXPECT_EQ(refusal(RmsNormBackwardPolicy{}, {2}), "Unexpected variant tag: 2");
  EXPECT_EQ(refusal(RmsNormBackwardPolicy{}, {1, 8, 0, 0}), "Unexpected length of input");
}

TEST(PrecisionPolicy, DebugIsTheVariantName) {
  EXPECT_EQ(wire::debug(TrainingPrecision::kFp8E4m3), "Fp8E4m3");
  EXPECT_EQ(wire::debug(MatmulPolicy::kWmmaBf16), "WmmaBf16");
  EXPECT_EQ(wire::debug(RmsNormBackwardPolicy{}), "Separate");
  EXPECT_EQ(wire::debug(RmsNormBackwardPolicy{RmsNormFusedGamma{8}}),
            "FusedGamma { max_blocks: 8 }");
}

}  // namespace
}  // namespace quorvane::protocol

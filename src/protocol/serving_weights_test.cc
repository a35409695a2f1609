#include "protocol/serving_weights.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/owner_mode.h"
#include "protocol/serving_precision.h"
#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

using P = ServingPrecision;

TEST(ServingPrecision, FromStrIsExact) {
  EXPECT_EQ(serving_precision_from_str("int4"), P::kInt4);
  EXPECT_EQ(serving_precision_from_str("int8"), P::kInt8);
  EXPECT_EQ(serving_precision_from_str("bf16"), P::kBf16);
  for (const char* bad : {"INT4", " int4", "int4 ", "fp8", "", "Int8", "bf16\n"}) {
    auto r = serving_precision_from_str(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "unknown serving precision (want int4, int8 or bf16)");
  }
  for (P p : {P::kInt4, P::kInt8, P::kBf16}) EXPECT_EQ(serving_precision_from_str(to_string(p)), p);
  EXPECT_EQ(to_string(KvDtype::kBf16), "bf16");
  EXPECT_EQ(to_string(KvDtype::kF32), "f32");
}

TEST(ServingPrecision, ErrorMessages) {
  using K = ServingValueError::Kind;
  EXPECT_EQ(ServingValueError{K::kKvDtype}.message(),
            "unknown KV dtype (want f32, f16, bf16 or int8)");
  EXPECT_EQ(ServingValueError{K::kQuantGroup}.message(),
            "unsupported quant group (want 32, 64 or 128)");
}

// An administrator's request that names optional precisions: the reader
// records the path of a bad value.
struct DeployRequest {
  std::optional<ServingPrecision> precision;
  std::optional<KvDtype> kv_dtype;
  static constexpr std::string_view kName = "DeployRequest";
  static constexpr auto kFields = wire::fields(wire::field("precision", &DeployRequest::precision),
                                               wire::field("kv_dtype", &DeployRequest::kv_dtype));
};

TEST(ServingPrecision, JsonSpellingsOptionalFormsAndPaths) {
  struct Case {
    const char* text;
    std::optional<P> precision;
    std::optional<KvDtype> kv;
    const char* error;  // empty: accepted
    const char* path;
  } cases[] = {
      {R"({"precision": "int8", "kv_dtype": null})", P::kInt8, std::nullopt, "", ""},
      {R"({})", std::nullopt, std::nullopt, "", ""},
      {R"({"kv_dtype": {"int8": null}})", std::nullopt, KvDtype::kInt8, "", ""},
      {R"({"kv_dtype": "BF16"})", std::nullopt, std::nullopt,
       "unknown variant `BF16`, expected one of `f32`, `f16`, `bf16`, `int8`", "kv_dtype"},
      {R"({"kv_dtype": "fp16"})", std::nullopt, std::nullopt,
       "unknown variant `fp16`, expected one of `f32`, `f16`, `bf16`, `int8`", "kv_dtype"},
      {R"({"precision": "fp8"})", std::nullopt, std::nullopt,
       "unknown variant `fp8`, expected one of `int4`, `int8`, `bf16`", "precision"},
      {R"({"precision": 4})", std::nullopt, std::nullopt, "", "precision"},
  };
  for (const Case& c : cases) {
    auto r = wire::from_json<DeployRequest>(c.text);
    if (*c.path == 0) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(r->precision, c.precision) << c.text;
      EXPECT_EQ(r->kv_dtype, c.kv) << c.text;
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    if (*c.error) {
      EXPECT_EQ(r.error().text, c.error);
    }
    EXPECT_EQ(r.error().path, c.path) << c.text;
  }
}

TEST(ServingWeights, JsonReadRules) {
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  } cases[] = {
      {R"({"quant_group": 128, "precision": "bf16", "extra": [1]})", ""},
      {R"({"precision": "int4", "expert_precision": null, "quant_group": 32})", ""},
      {R"({"precision": "int4", "quant_group": 16})",
       "unsupported quant group (want 32, 64 or 128)"},
      {R"({"precision": "int4", "quant_group": 256})",
       "unsupported quant group (want 32, 64 or 128)"},
      {R"({"precision": "int4", "quant_group": "64"})",
       R"(invalid type: string "64", expected u32)"},
      {R"({"quant_group": 64})", "missing field `precision`"},
      {R"({})", "missing field `precision`"},
      {R"({"precision": "int4"})", "missing field `quant_group`"},
      {R"({"precision": "int4", "quant_group": 64, "precision": "int8"})",
       "duplicate field `precision`"},
  };
  for (const Case& c : cases) {
    auto r = wire::from_json<ServingWeights>(c.text);
    if (!*c.error) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text, c.error) << c.text;
    }
  }
}

TEST(ServingWeights, BinaryRefusals) {
  using V = std::vector<uint8_t>;
  struct Case {
    V bytes;
    const char* error;
  } cases[] = {
      {V{3, 0, 0}, "Unexpected variant tag: 3"},
      {V{0, 1, 3, 0}, "Unexpected variant tag: 3"},
      {V{0, 0, 3}, "Unexpected variant tag: 3"},
      {V{0, 2, 0}, "Invalid Option representation: 2. The first byte must be 0 or 1"},
      {V{0, 1, 0}, "Unexpected length of input"},
      {V{0, 0, 0, 0}, "Not all bytes read"},
  };
  for (const Case& c : cases) {
    auto r = wire::decode<ServingWeights>(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ServingWeights, DebugAndFit) {
  ServingWeights w{P::kInt4, P::kInt8, QuantGroup::kG128};
  EXPECT_EQ(wire::debug(w),
            "ServingWeights { precision: Int4, expert_precision: Some(Int8), quant_group: G128 }");
  struct Case {
    std::optional<P> expert;
    bool has_experts;
    const char* error;
  } cases[] = {
      {std::nullopt, false, ""},
      {P::kBf16, true, ""},
      {std::nullopt, true,
       "the model has MoE experts but the serving weights name no expert precision"},
      {P::kInt4, false,
       "the serving weights name an expert precision but the model has no MoE experts"},
  };
  for (const Case& c : cases) {
    w.expert_precision = c.expert;
    auto r = check_serving_weights_fit(w, c.has_experts);
    EXPECT_EQ(r ? "" : r.error().message(), std::string_view(c.error));
  }
}

TEST(OwnerMode, JsonOnlyExactSpellings) {
  EXPECT_EQ(wire::to_json(OwnerMode::kProtocol), R"("protocol")");
  EXPECT_EQ(*wire::from_json<OwnerMode>(R"({"submitter": null})"), OwnerMode::kSubmitter);
  auto r = wire::from_json<OwnerMode>(R"("Protocol")");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "unknown variant `Protocol`, expected `submitter` or `protocol`");
  EXPECT_EQ(wire::debug(OwnerMode::kProtocol), "Protocol");
}

}  // namespace
}  // namespace quorvane::protocol

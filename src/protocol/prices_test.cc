#include "protocol/prices.h"

#include <gtest/gtest.h>

#include <optional>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

template <class T>
std::string json_refusal(std::string_view text) {
  auto r = wire::from_json<T>(text);
  return r ? std::string("accepted") : r.error().text;
}

TEST(Prices, InferencePriceWritesThreeKeysInOrderAndThreeI64) {
  const InferencePrice p{1000, 250, 4000};
  EXPECT_EQ(wire::to_json(p),
            R"({"input_per_mtok":1000,"cached_input_per_mtok":250,"output_per_mtok":4000})");
  EXPECT_EQ(*wire::encode(p),
            (std::vector<uint8_t>{0xe8, 3, 0, 0, 0,    0,    0, 0, 250, 0, 0, 0,
                                  0,    0, 0, 0, 0xa0, 0x0f, 0, 0, 0,   0, 0, 0}));
  EXPECT_EQ(*wire::decode<InferencePrice>(*wire::encode(p)), p);
  EXPECT_EQ(wire::encoded_len(EnvPrice{}), 16u);
  EXPECT_EQ(wire::debug(p),
            "InferencePrice { input_per_mtok: 1000, cached_input_per_mtok: 250, output_per_mtok: "
            "4000 }");
}

TEST(Prices, JsonReadersAcceptObjectsAndExactArrays) {
  const InferencePrice want{1000, 250, 4000};
  for (const char* text :
       {R"({"output_per_mtok": 4000, "input_per_mtok": 1000, "cached_input_per_mtok": 250})",
        R"({"input_per_mtok": 1000, "note": [1, {"x": 2}], "cached_input_per_mtok": 250,
            "output_per_mtok": 4000})",
        "[1000, 250, 4000]"}) {
    auto got = wire::from_json<InferencePrice>(text);
    ASSERT_TRUE(got) << text << ": " << got.error().message();
    EXPECT_EQ(*got, want);
  }
  EXPECT_EQ(*wire::from_json<EnvPrice>("[5, 1]"), (EnvPrice{5, 1}));
  EXPECT_EQ(*wire::from_json<EnvPrice>(R"({"per_step_micro_usd": 0, "per_episode_micro_usd": 0})"),
            EnvPrice{});
  // An optional price reads null as no price.
  EXPECT_EQ(*wire::from_json<std::optional<InferencePrice>>("null"), std::nullopt);
}

TEST(Prices, JsonRefusals) {
  const std::pair<std::string, std::string> rows[] = {
      {json_refusal<InferencePrice>(R"({"input_per_mtok": 1, "output_per_mtok": 2})"),
       "missing field `cached_input_per_mtok`"},
      {json_refusal<InferencePrice>(
           R"({"input_per_mtok": 1, "cached_input_per_mtok": 1, "output_per_mtok": 2,
               "output_per_mtok": 3})"),
       "duplicate field `output_per_mtok`"},
      {json_refusal<InferencePrice>("[1, 2]"),
       "invalid length 2, expected struct InferencePrice with 3 elements"},
      {json_refusal<InferencePrice>("[1, 2, 3, 4]"),
       "invalid length 4, expected fewer elements in array"},
      {json_refusal<InferencePrice>(R"({"input_per_mtok": 1.5, "cached_input_per_mtok": 1,
                                        "output_per_mtok": 2})"),
       "invalid type: floating point `1.5`, expected i64"},
      {json_refusal<InferencePrice>(R"({"input_per_mtok": "1000", "cached_input_per_mtok": 1,
                                        "output_per_mtok": 2})"),
       "invalid type: string \"1000\", expected i64"},
      {json_refusal<InferencePrice>("1000"),
       "invalid type: integer `1000`, expected struct InferencePrice"},
      {json_refusal<EnvPrice>("[1]"), "invalid length 1, expected struct EnvPrice with 2 elements"},
      {json_refusal<Visibility>(R"("Public")"),
       "unknown variant `Public`, expected `private` or `public`"},
  };
  for (const auto& [got, want] : rows) EXPECT_EQ(got, want);
}

// A price below zero would pay the consumer for using a model; no reader
// lets one in, whatever the form.
TEST(Prices, NegativeAmountsAreRefusedByEveryReader) {
  const std::pair<std::string, std::string> rows[] = {
      {json_refusal<InferencePrice>(R"({"input_per_mtok": 1, "cached_input_per_mtok": -1,
                                        "output_per_mtok": 2})"),
       "price `cached_input_per_mtok` must not be negative, found -1"},
      {json_refusal<InferencePrice>("[0, 0, -9223372036854775808]"),
       "price `output_per_mtok` must not be negative, found -9223372036854775808"},
      {json_refusal<EnvPrice>("[-5, 1]"),
       "price `per_episode_micro_usd` must not be negative, found -5"},
      {json_refusal<std::optional<EnvPrice>>("[0, -1]"),
       "price `per_step_micro_usd` must not be negative, found -1"},
  };
  for (const auto& [got, want] : rows) EXPECT_EQ(got, want);
  auto bin = wire::decode<InferencePrice>(*wire::encode(InferencePrice{-1, 0, 0}));
  ASSERT_FALSE(bin);
  EXPECT_EQ(bin.error().message(), "price `input_per_mtok` must not be negative, found -1");
  EXPECT_FALSE(wire::decode<EnvPrice>(*wire::encode(EnvPrice{0, -7})));
  EXPECT_EQ(*wire::from_json<InferencePrice>("[0, 0, 9223372036854775807]"),
            (InferencePrice{0, 0, INT64_MAX}));
}

TEST(Prices, VisibilityIsOneByteAndALowerCaseName) {
  EXPECT_EQ(*wire::from_json<Visibility>(R"("public")"), Visibility::kPublic);
  EXPECT_EQ(*wire::from_json<Visibility>(R"({"private": null})"), Visibility::kPrivate);
  EXPECT_EQ(wire::to_json(Visibility::kPublic), R"("public")");
  EXPECT_EQ(*wire::encode(Visibility::kPublic), std::vector<uint8_t>{1});
  EXPECT_EQ(wire::decode<Visibility>(std::vector<uint8_t>{2}).error().message(),
            "Unexpected variant tag: 2");
  EXPECT_EQ(wire::debug(Visibility::kPrivate), "Private");
}

}  // namespace
}  // namespace quorvane::protocol

#include "protocol/chip_class.h"

#include <gtest/gtest.h>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

TEST(ChipClass, BrandStringClassification) {
  struct Row {
    const char* brand;
    std::optional<ChipFamily> want;
  };
  auto apple = [](ChipGeneration g, ChipVariant v) { return ChipFamily{ChipApple{g, v}}; };
  const Row rows[] = {
      {"Apple M3 Max", apple(ChipGeneration::kM3, ChipVariant::kMax)},
      {"Apple M1", apple(ChipGeneration::kM1, ChipVariant::kBase)},
      {"apple m2 PRO", apple(ChipGeneration::kM2, ChipVariant::kPro)},
      {"  Apple\u00a0M4\u2003Ultra  ", apple(ChipGeneration::kM4, ChipVariant::kUltra)},
      {"Apple M2Pro", std::nullopt},
      {"Apple M5 Max", std::nullopt},
      {"Intel(R) Core(TM) i9-9880H CPU @ 2.30GHz", std::nullopt},
      {"", std::nullopt},
      {" \t\n ", std::nullopt},
      {"Apple M1 (Virtual)", apple(ChipGeneration::kM1, ChipVariant::kBase)},
      {"M2 M3 Max", apple(ChipGeneration::kM2, ChipVariant::kBase)},
      {"x M3 max trailing words", apple(ChipGeneration::kM3, ChipVariant::kMax)},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ChipFamily::from_apple_brand_string(row.brand), row.want) << row.brand;
  }
  EXPECT_FALSE(chip_generation_from_token(""));
  EXPECT_EQ(chip_generation_from_token("M4"), ChipGeneration::kM4);
}

TEST(ChipClass, JsonForms) {
  const ChipFamily m3max{ChipApple{ChipGeneration::kM3, ChipVariant::kMax}};
  EXPECT_EQ(wire::to_json(m3max), R"({"apple":{"generation":"m3","variant":"max"}})");
  struct Row {
    const char* json;
    std::optional<ChipFamily> want;  // none: refused with `error`
    const char* error;
  };
  const Row rows[] = {
      {R"({"nvidia": {"arch": "hopper"}})", ChipFamily{ChipNvidia{NvidiaArch::kHopper}}, ""},
      {R"({"apple": ["m1", "pro"]})", ChipFamily{ChipApple{ChipGeneration::kM1, ChipVariant::kPro}},
       ""},
      {R"({"apple": {"variant": "max", "x": [1], "generation": "m3"}})", m3max, ""},
      {R"({"nvidia": {}})", std::nullopt, "missing field `arch`"},
      {R"({"apple": {"generation": "m3"}})", std::nullopt, "missing field `variant`"},
      {R"({"apple": {"generation": "m3", "variant": "max", "variant": "max"}})", std::nullopt,
       "duplicate field `variant`"},
      {R"({"apple": {"generation": "M1", "variant": "max"}})", std::nullopt,
       "unknown variant `M1`, expected one of `m1`, `m2`, `m3`, `m4`"},
      {R"("apple")", std::nullopt, "invalid type: unit variant, expected struct variant"},
      {R"({"amd": {}})", std::nullopt, "unknown variant `amd`, expected `apple` or `nvidia`"},
  };
  for (const auto& row : rows) {
    auto got = wire::from_json<ChipFamily>(row.json);
    if (row.want) {
      ASSERT_TRUE(got) << row.json << ": " << got.error().message();
      EXPECT_EQ(*got, *row.want) << row.json;
    } else {
      ASSERT_FALSE(got) << row.json;
      EXPECT_EQ(got.error().text, row.error) << row.json;
    }
  }
  EXPECT_FALSE(*wire::from_json<std::optional<ChipFamily>>("null"));
  EXPECT_FALSE(wire::from_json<ChipGeneration>(R"("M1")"));
  EXPECT_EQ(*wire::from_json<ChipGeneration>(R"("m1")"), ChipGeneration::kM1);
}

}  // namespace
}  // namespace quorvane::protocol

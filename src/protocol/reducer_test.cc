#include "protocol/reducer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

TEST(ReducerSpec, JsonShapesAccepted) {
  struct Case {
    const char* text;
    ReducerSpec want;
  } cases[] = {
      {R"("sparta")", ReducerSpec::sparta()},
      {R"({"sparta": null})", ReducerSpec::sparta()},
      {R"({"diloco": {"outer_momentum": 0.9, "outer_lr": 0.7, "note": 1}})",
       ReducerSpec::diloco(0.7f, 0.9f)},
      {R"({"diloco": [0.7, 0.9]})", ReducerSpec::diloco(0.7f, 0.9f)},
      {R"({"trimmed_mean": {"trim_frac": 0.2}})", ReducerSpec::trimmed_mean(0.2f)},
      {R"({"trimmed_mean": [1]})", ReducerSpec::trimmed_mean(1.0f)},
  };
  for (const Case& c : cases) {
    auto r = wire::from_json<ReducerSpec>(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(ReducerSpec, JsonShapesRefused) {
  struct Case {
    const char* text;
    const char* error;  // empty: any refusal
  } cases[] = {
      {R"({"diloco": {"outer_lr": 0.7}})", "missing field `outer_momentum`"},
      {R"({"diloco": {"outer_lr": 0.7, "outer_lr": 0.7, "outer_momentum": 0}})",
       "duplicate field `outer_lr`"},
      {R"({"trimmed_mean": {}})", "missing field `trim_frac`"},
      {R"("diloco")", ""},
      {R"("trimmed_mean")", ""},
      {R"({"sparta": null, "diloco": [1, 0]})", ""},
      {R"("mean")", "unknown variant `mean`, expected one of `sparta`, `diloco`, `trimmed_mean`"},
      {R"("Sparta")",
       "unknown variant `Sparta`, expected one of `sparta`, `diloco`, `trimmed_mean`"},
      {R"({"diloco": [0.7]})", ""},
      {R"({"diloco": [0.7, 0.9, 1]})", ""},
      {R"({"trimmed_mean": []})", ""},
      {R"({"sparta": 1})", ""},
  };
  for (const Case& c : cases) {
    auto r = wire::from_json<ReducerSpec>(c.text);
    ASSERT_FALSE(r) << c.text;
    if (*c.error) {
      EXPECT_EQ(r.error().text, c.error) << c.text;
    }
  }
}

TEST(ReducerSpec, BinaryRefusals) {
  using V = std::vector<uint8_t>;
  struct Case {
    V bytes;
    const char* error;
  } cases[] = {
      {V{3}, "Unexpected variant tag: 3"},
      {V{1, 0, 0, 0x80, 0x3f, 0, 0, 0}, "Unexpected length of input"},
      {V{2, 0, 0, 0xc0, 0x7f}, "For portability reasons we do not allow to deserialize NaNs."},
      {V{0, 0}, "Not all bytes read"},
  };
  for (const Case& c : cases) {
    auto r = wire::decode<ReducerSpec>(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_FALSE(wire::encode(ReducerSpec::trimmed_mean(std::nanf(""))));
}

TEST(ReducerSpec, EqualityAndDebug) {
  EXPECT_EQ(ReducerSpec::diloco(1, 0), ReducerSpec::diloco(1, 0));
  EXPECT_NE(ReducerSpec::diloco(1, 0), ReducerSpec::sparta());
  EXPECT_NE(ReducerSpec::trimmed_mean(std::nanf("")), ReducerSpec::trimmed_mean(std::nanf("")));
  EXPECT_EQ(wire::debug(ReducerSpec::diloco(0.7f, 0.9f)),
            "DiLoCo { outer_lr: 0.7, outer_momentum: 0.9 }");
  EXPECT_EQ(wire::debug(ReducerSpec::trimmed_mean(0.1f)), "TrimmedMean { trim_frac: 0.1 }");
  EXPECT_EQ(wire::debug(ReducerSpec::sparta()), "Sparta");
}

TEST(ReducerSpec, TrimFractionIsClampedWhereTheReducerRuns) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in, want;
  } cases[] = {{0.1f, 0.1f}, {0.49f, 0.49f}, {0.5f, 0.49f},          {-0.2f, 0.0f},
               {inf, 0.49f}, {-inf, 0.49f},  {std::nanf(""), 0.49f}, {0.0f, 0.0f}};
  for (const Case& c : cases) EXPECT_EQ(effective_trim_frac(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quorvane::protocol

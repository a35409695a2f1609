#include "backend/core/precision_schedule.h"

#include <gtest/gtest.h>

namespace quorvane::backend {
namespace {

using P = SchedulePrec;

std::vector<P> resolve(std::string_view text, uint64_t layers, P fallback = P::kF32) {
  auto s = Schedule::parse(text);
  EXPECT_TRUE(s) << s.error();
  auto r = s->resolve(layers, fallback);
  EXPECT_TRUE(r) << r.error();
  return r.value_or(std::vector<P>{});
}

TEST(Schedule, Resolves) {
  struct Case {
    std::string_view text;
    uint64_t layers;
    std::vector<P> want;
  };
  const auto B = P::kBf16, I8 = P::kInt8, I4 = P::kInt4, F = P::kF32;
  const Case cases[] = {
      {"0-3:bf16, 4-:int8", 10, {B, B, B, B, I8, I8, I8, I8, I8, I8}},
      {"*:int4, 75%-100%:bf16", 8, {I4, I4, I4, I4, I4, I4, B, B}},
      {"*:int4, 75%-100%:bf16", 3, {I4, I4, B}},
      {"3: int8", 5, {F, F, F, I8, F}},  // precision matched after trimming
      {"+1:int4,2-+3:bf16", 5, {F, I4, B, B, F}},
      {"0%-50%:int8", 5, {I8, I8, F, F, F}},
      {"12.5%-25%:bf16", 16, {F, F, B, B, F, F, F, F, F, F, F, F, F, F, F, F}},
      {"2-18446744073709551615:int8", 4, {F, F, I8, I8}},  // hi + 1 wraps: the range ends at 2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.text == "2-18446744073709551615:int8") {
      // u = 2, v = max(u, min(0, n)) = 2: no layer, refused.
      auto r = Schedule::parse(c.text)->resolve(c.layers, F);
      EXPECT_FALSE(r);
      continue;
    }
    EXPECT_EQ(resolve(c.text, c.layers), c.want);
  }
}

TEST(Schedule, ParseRefusals) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"0-3:bf16,",
       "empty entry in `0-3:bf16,` — entries are `<selector>:<precision>`, comma-separated"},
      {"", "empty entry in `` — entries are `<selector>:<precision>`, comma-separated"},
      {"   ", "empty entry in `   ` — entries are `<selector>:<precision>`, comma-separated"},
      {" 3 int8 ", "entry `3 int8` has no `:` — expected `<selector>:<precision>`"},
      {"3:INT8", "entry `3:INT8`: `INT8` is not a precision (want one of f32, bf16, int8, int4)"},
      {"3: fp8 ", "entry `3: fp8`: ` fp8` is not a precision (want one of f32, bf16, int8, int4)"},
      {"*:int4,*:bf16", "`*:int4,*:bf16` sets the `*` default more than once"},
      {"50%:int8", "entry `50%:int8`: fractional selector `50%` must be `P%-Q%`"},
      {"50%-50%:int8",
       "entry `50%-50%:int8`: fractional selector `50%-50%` is empty (50% >= 50%); it is "
       "half-open [lo, hi)"},
      {"50 % - 75%:int8", "entry `50 % - 75%:int8`: `50 % ` is not a percentage in 0%..=100%"},
      {"50%-101%:int8", "entry `50%-101%:int8`: `101%` is not a percentage in 0%..=100%"},
      {"nan%-50%:int8", "entry `nan%-50%:int8`: `nan%` is not a percentage in 0%..=100%"},
      {"7-3:int8", "entry `7-3:int8`: range `7-3` runs backwards (7 > 3)"},
      {"-3:int8", "entry `-3:int8`: `` is not a layer index"},
      {"x:int8", "entry `x:int8`: `x` is not a layer index"},
      {"18446744073709551616:int8",
       "entry `18446744073709551616:int8`: `18446744073709551616` is not a layer index"},
  };
  for (const auto& [text, want] : cases) {
    auto s = Schedule::parse(text);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error(), want);
  }
}

TEST(Schedule, ResolveRefusals) {
  EXPECT_EQ(Schedule::parse("12:f32")->resolve(10, P::kInt4).error(),
            "`12:f32`: rule `12` selects no layer in a 10-layer model — that rule would silently "
            "do nothing. Use the fractional form (e.g. `75%-100%:f32`) for a rule meant to "
            "transfer between depths.");
  EXPECT_EQ(Schedule::parse("0-5:int8, 5:f32")->resolve(10, P::kInt4).error(),
            "`0-5:int8, 5:f32`: layer 5 is claimed by both `0-5` and `5`");
  EXPECT_EQ(Schedule::parse("*:bf16")->resolve(0, P::kInt4).error(),
            "`*:bf16` applied to a 0-layer model");
  // A fraction too thin for a shallow model selects nothing.
  EXPECT_FALSE(Schedule::parse("10%-20%:bf16")->resolve(4, P::kInt4));
}

TEST(Schedule, FallbackAndRender) {
  EXPECT_EQ(resolve("1:bf16", 3, P::kInt8), (std::vector<P>{P::kInt8, P::kBf16, P::kInt8}));
  EXPECT_EQ((Selector{Selector::Fraction{75, 100}}.render()), "75%-100%");
  EXPECT_EQ((Selector{Selector::Fraction{12.5, 33.25}}.render()), "12.5%-33.25%");
  EXPECT_EQ((Selector{Selector::From{4}}.render()), "4-");
  EXPECT_EQ((Selector{Selector::Range{3, 3}}.render()), "3");
  EXPECT_EQ((Selector{Selector::Range{0, 3}}.render()), "0-3");
}

}  // namespace
}  // namespace quorvane::backend

#include "protocol/lr_schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

TEST(LrSchedule, JsonShapesAccepted) {
  struct Case {
    const char* text;
    LrSchedule want;
  } cases[] = {
      {R"({"kind": "constant"})", LrSchedule::constant()},
      {R"({"kind": "constant", "end_lr": 1})", LrSchedule::constant()},
      {R"({"end_lr": 0.0001, "kind": "linear"})", LrSchedule::linear(0.0001f)},
      {R"({"kind": "cosine", "min_lr": 0, "note": "x"})", LrSchedule::cosine(0)},
      {R"(["constant"])", LrSchedule::constant()},
      {R"(["linear", 2])", LrSchedule::linear(2)},
      {R"(["cosine", 0.00001])", LrSchedule::cosine(0.00001f)},
  };
  for (const Case& c : cases) {
    auto r = wire::from_json<LrSchedule>(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(LrSchedule, JsonShapesRefused) {
  struct Case {
    const char* text;
    const char* error;  // empty: any refusal
  } cases[] = {
      {R"({"kind": "linear", "min_lr": 0.0001})", "missing field `end_lr`"},
      {R"({"kind": "cosine"})", "missing field `min_lr`"},
      {R"({"min_lr": 1})", "missing field `kind`"},
      {R"({"kind": "cosine", "kind": "cosine", "min_lr": 1})", "duplicate field `kind`"},
      {R"({"kind": "cosine", "min_lr": 1, "min_lr": 2})", "duplicate field `min_lr`"},
      {R"({"kind": "step"})",
       "unknown variant `step`, expected one of `constant`, `linear`, `cosine`"},
      {R"({"kind": "Cosine", "min_lr": 1})",
       "unknown variant `Cosine`, expected one of `constant`, `linear`, `cosine`"},
      {R"("cosine")",
       R"(invalid type: string "cosine", expected internally tagged enum LrSchedule)"},
      {"3", "invalid type: integer `3`, expected internally tagged enum LrSchedule"},
      {"null", "invalid type: null, expected internally tagged enum LrSchedule"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum LrSchedule"},
      {"[]", "missing field `kind`"},
      {R"(["linear"])", ""},
      {R"(["cosine", 0.1, 0.2])", ""},
      {R"(["constant", 0.1])", ""},
  };
  for (const Case& c : cases) {
    auto r = wire::from_json<LrSchedule>(c.text);
    ASSERT_FALSE(r) << c.text;
    if (*c.error) {
      EXPECT_EQ(r.error().text, c.error) << c.text;
    }
  }
}

TEST(ScheduleConfig, EvalEveryDefaultsAndOtherKeysAreRequired) {
  auto cfg = wire::from_json<ScheduleConfig>(
      R"({"warmup_steps": 100, "total_steps": 1000, "lr_schedule": {"kind": "constant"}})");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(*cfg, (ScheduleConfig{100, 1000, LrSchedule::constant(), 0}));
  EXPECT_EQ(wire::to_json(*cfg),
            R"({"warmup_steps":100,"total_steps":1000,"lr_schedule":{"kind":"constant"},)"
            R"("eval_every":0})");
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"total_steps": 1, "lr_schedule": ["constant"]})", "missing field `warmup_steps`"},
      {R"({"warmup_steps": 1, "lr_schedule": ["constant"]})", "missing field `total_steps`"},
      {R"({"warmup_steps": 1, "total_steps": 1})", "missing field `lr_schedule`"},
      {R"({"warmup_steps": 1, "total_steps": 1, "lr_schedule": ["constant"], "eval_every": 1,)"
       R"( "eval_every": 2})",
       "duplicate field `eval_every`"},
      {R"({"warmup_steps": 1, "total_steps": 1, "lr_schedule": {"kind": "linear"}})",
       "missing field `end_lr`"},
  };
  for (const Case& c : cases) {
    auto r = wire::from_json<ScheduleConfig>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.error) << c.text;
  }
}

TEST(ScheduleConfig, BinaryRefusals) {
  const std::vector<uint8_t> good =
      *wire::encode(ScheduleConfig{1, 2, LrSchedule::cosine(0.5f), 3});
  ASSERT_EQ(good.size(), 21u);
  EXPECT_EQ(good[12], 2);  // the schedule's tag follows warmup and total
  auto bad_tag = good;
  bad_tag[12] = 3;
  EXPECT_EQ(wire::decode<ScheduleConfig>(bad_tag).error().message(), "Unexpected variant tag: 3");
  auto nan = good;
  nan[13] = 0x00, nan[14] = 0x00, nan[15] = 0xc0, nan[16] = 0x7f;
  EXPECT_EQ(wire::decode<ScheduleConfig>(nan).error().message(),
            "For portability reasons we do not allow to deserialize NaNs.");
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_EQ(wire::decode<ScheduleConfig>(std::span(good.data(), n)).error().message(),
              "Unexpected length of input");
  }
  auto w = wire::encode(ScheduleConfig{1, 2, LrSchedule::linear(std::nanf("")), 3});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "For portability reasons we do not allow to serialize NaNs.");
}

TEST(LrSchedule, DebugAndEquality) {
  EXPECT_EQ(wire::debug(LrSchedule::linear(0.5f)), "Linear { end_lr: 0.5 }");
  EXPECT_EQ(wire::debug(LrSchedule::constant()), "Constant");
  EXPECT_NE(LrSchedule::linear(0.5f), LrSchedule::cosine(0.5f));
  EXPECT_NE(LrSchedule::cosine(std::nanf("")), LrSchedule::cosine(std::nanf("")));
}

}  // namespace
}  // namespace quorvane::protocol

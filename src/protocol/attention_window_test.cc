#include "protocol/attention_window.h"

#include <gtest/gtest.h>

#include <limits>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

constexpr const char* kOk = "ok";
constexpr const char* kInitial = "attention initial_window must be greater than zero";
constexpr const char* kWarmup = "attention warmup_steps must be greater than zero";
constexpr const char* kEmpty = "attention staircase must contain at least one stage";
constexpr const char* kBoundaries = "attention staircase boundaries must increase strictly";
constexpr const char* kWindows = "attention staircase windows must be positive and nondecreasing";

TEST(AttentionWindowSchedule, ValidateReportsTheFirstFailingRule) {
  using Stages = std::vector<AttentionWindowStage>;
  struct Row {
    AttentionWindowSchedule schedule;
    const char* want;
  };
  const Row rows[] = {
      {AttentionWindowConstant{}, kOk},
      {AttentionWindowLinearWarmup{256, 100}, kOk},
      {AttentionWindowLinearWarmup{0, 0}, kInitial},
      {AttentionWindowLinearWarmup{256, 0}, kWarmup},
      {AttentionWindowStaircase{}, kEmpty},
      {AttentionWindowStaircase{Stages{{0, 512}}}, kBoundaries},
      {AttentionWindowStaircase{Stages{{100, 512}, {100, 1024}}}, kBoundaries},
      {AttentionWindowStaircase{Stages{{100, 1024}, {200, 512}}}, kWindows},
      {AttentionWindowStaircase{Stages{{100, 512}, {200, 512}}}, kOk},
      {AttentionWindowStaircase{Stages{{100, 0}}}, kWindows},
      // Boundaries are checked before windows within a stage.
      {AttentionWindowStaircase{Stages{{100, 512}, {50, 0}}}, kBoundaries},
      // Unsigned comparisons: the largest step is a valid last boundary.
      {AttentionWindowStaircase{Stages{{1, 1}, {std::numeric_limits<uint64_t>::max(), 1}}}, kOk},
  };
  for (const Row& row : rows) {
    auto got = row.schedule.validate();
    EXPECT_EQ(got ? std::string(kOk) : got.error(), row.want) << wire::debug(row.schedule);
  }
}

TEST(AttentionWindowSchedule, BinaryFormAndSizes) {
  const AttentionWindowSchedule stairs = AttentionWindowStaircase{{{100, 512}, {200, 1024}}};
  EXPECT_EQ(wire::encoded_len(stairs), 5u + 12u * 2);
  auto bytes = *wire::encode(stairs);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 17),
            (std::vector<uint8_t>{2, 2, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}));
  EXPECT_EQ(*wire::decode<AttentionWindowSchedule>(bytes), stairs);
  const AttentionWindowSchedule warm = AttentionWindowLinearWarmup{};
  EXPECT_EQ(wire::encoded_len(warm), 13u);
  EXPECT_EQ(wire::encoded_len(AttentionWindowSchedule{}), 1u);
  const DocumentAttentionMask sep = DocumentMaskSeparator{0x01020304};
  EXPECT_EQ(*wire::encode(sep), (std::vector<uint8_t>{1, 4, 3, 2, 1}));
  EXPECT_EQ(*wire::encode(DocumentAttentionMask{}), (std::vector<uint8_t>{0}));
  EXPECT_EQ(wire::decode<AttentionWindowSchedule>(std::vector<uint8_t>{3}).error().message(),
            "Unexpected variant tag: 3");
  EXPECT_EQ(wire::decode<DocumentAttentionMask>(std::vector<uint8_t>{2}).error().message(),
            "Unexpected variant tag: 2");
  // A staircase that claims more stages than it carries.
  EXPECT_EQ(wire::decode<AttentionWindowSchedule>(std::vector<uint8_t>{2, 0xff, 0xff, 0xff, 0xff})
                .error()
                .message(),
            "Unexpected length of input");
}

TEST(MultiTokenObjectiveWire, DefaultIsNextTokenAndNanWeightsAreRefused) {
  const MultiTokenObjectiveWire next;
  EXPECT_EQ(next.horizons, std::vector<uint32_t>{1});
  EXPECT_EQ(next.weights, std::vector<float>{1.0f});
  EXPECT_EQ(*wire::encode(next),
            (std::vector<uint8_t>{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x80, 0x3f}));
  // Unequal lengths are the training stage's to judge, not the codec's.
  const MultiTokenObjectiveWire uneven{{1, 2, 4}, {1.0f}};
  EXPECT_EQ(*wire::decode<MultiTokenObjectiveWire>(*wire::encode(uneven)), uneven);
  const MultiTokenObjectiveWire nan{{1}, {std::numeric_limits<float>::quiet_NaN()}};
  EXPECT_FALSE(wire::encode(nan));
  std::vector<uint8_t> nan_bytes = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0xc0, 0x7f};
  EXPECT_EQ(wire::decode<MultiTokenObjectiveWire>(nan_bytes).error().message(),
            "For portability reasons we do not allow to deserialize NaNs.");
}

TEST(AttentionWindowJson, ReadsTaggedObjectsStagesAndObjectives) {
  auto w = wire::from_json<AttentionWindowSchedule>(
      R"({"stages": [{"window": 512, "until_step": 100, "x": 0}, [200, 1024]], "kind": "staircase"})");
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(*w, AttentionWindowSchedule(AttentionWindowStaircase{{{100, 512}, {200, 1024}}}));
  auto empty = wire::from_json<AttentionWindowSchedule>(R"({"kind": "staircase", "stages": []})");
  ASSERT_TRUE(empty);  // read, then refused by validate
  EXPECT_EQ(empty->validate().error(), kEmpty);
  auto lin = wire::from_json<AttentionWindowSchedule>(R"(["linear_warmup", 128, 10])");
  ASSERT_TRUE(lin) << lin.error().message();
  EXPECT_EQ(*lin, AttentionWindowSchedule(AttentionWindowLinearWarmup{128, 10}));
  auto mask = wire::from_json<DocumentAttentionMask>(R"({"token_id": 7, "kind": "separator"})");
  ASSERT_TRUE(mask) << mask.error().message();
  EXPECT_EQ(*mask, DocumentAttentionMask(DocumentMaskSeparator{7}));
  EXPECT_EQ(*wire::from_json<DocumentAttentionMask>(R"({"kind": "disabled", "token_id": 7})"),
            DocumentAttentionMask{});
  auto obj = wire::from_json<MultiTokenObjectiveWire>(R"([[1, 2], [1.0, 0.5]])");
  ASSERT_TRUE(obj) << obj.error().message();
  EXPECT_EQ(*obj, (MultiTokenObjectiveWire{{1, 2}, {1.0f, 0.5f}}));

  auto schedule = [](const char* t) { return wire::from_json<AttentionWindowSchedule>(t); };
  auto mask_of = [](const char* t) { return wire::from_json<DocumentAttentionMask>(t); };
  auto objective = [](const char* t) { return wire::from_json<MultiTokenObjectiveWire>(t); };
  auto text = [](const auto& r) { return r ? std::string("accepted") : r.error().text; };
  const std::pair<std::string, std::string> rows[] = {
      {text(schedule(R"("constant")")),
       "invalid type: string \"constant\", expected internally tagged enum "
       "AttentionWindowSchedule"},
      {text(schedule(R"({"kind": "linear_warmup", "initial_window": 1})")),
       "missing field `warmup_steps`"},
      {text(schedule(R"({"kind": "staircase", "stages": [{"until_step": 1}]})")),
       "missing field `window`"},
      {text(schedule(R"({"kind": "staircase", "stages": [{"until_step": 1, "window": 2,
                         "window": 3}]})")),
       "duplicate field `window`"},
      {text(schedule(R"({"kind": "linear_warmup", "initial_window": 4294967296,
                         "warmup_steps": 1})")),
       "invalid value: integer `4294967296`, expected u32"},
      {text(schedule(R"({"kind": "sliding"})")),
       "unknown variant `sliding`, expected one of `constant`, `linear_warmup`, `staircase`"},
      {text(mask_of(R"("disabled")")),
       "invalid type: string \"disabled\", expected internally tagged enum DocumentAttentionMask"},
      {text(mask_of(R"({"kind": "separator"})")), "missing field `token_id`"},
      {text(objective(R"({"horizons": [1]})")), "missing field `weights`"},
      {text(objective(R"({"horizons": [-1], "weights": [1]})")),
       "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& [got, want] : rows) EXPECT_EQ(got, want);
}

TEST(AttentionWindowSchedule, DebugNamesVariantsAndFields) {
  EXPECT_EQ(wire::debug(AttentionWindowSchedule{AttentionWindowStaircase{{{100, 512}}}}),
            "Staircase { stages: [AttentionWindowStage { until_step: 100, window: 512 }] }");
  EXPECT_EQ(wire::debug(DocumentAttentionMask{DocumentMaskSeparator{3}}),
            "Separator { token_id: 3 }");
  EXPECT_EQ(wire::debug(MultiTokenObjectiveWire{}),
            "MultiTokenObjectiveWire { horizons: [1], weights: [1.0] }");
}

}  // namespace
}  // namespace quorvane::protocol

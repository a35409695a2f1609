#include "protocol/training_schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

template <class T>
std::string json_refusal(std::string_view text) {
  auto r = wire::from_json<T>(text);
  return r ? std::string("accepted") : r.error().text;
}

// Exact single-precision values: every node must derive the same rates.
TEST(TrainingLrSchedule, MultiplierRowsAreExactInSinglePrecision) {
  const TrainingLrSchedule linear = TrainingLrLinearWarmupStableWarmdown{10, 20, 0.1f};
  const TrainingLrSchedule whole_run = TrainingLrLinearWarmupStableWarmdown{0, 20, 0.0f};
  const TrainingLrSchedule no_warmdown = TrainingLrLinearWarmupStableWarmdown{4, 0, 0.5f};
  const TrainingLrSchedule cosine = TrainingLrCosineWarmupDecay{0, 0.1f};
  const TrainingLrSchedule short_cosine = TrainingLrCosineWarmupDecay{5, 0.1f};
  const TrainingLrSchedule constant = TrainingLrConstant{};
  struct Row {
    const char* what;
    const TrainingLrSchedule& schedule;
    uint64_t step, total;
    float want;
  };
  const Row rows[] = {
      {"linear warm-up counts the current step", linear, 0, 100, 0.19f},
      {"linear warm-up ends at W-1", linear, 9, 100, 1.0f},
      {"linear stable", linear, 50, 100, 1.0f},
      {"linear warm-down starts at T-D", linear, 80, 100, 1.0f},
      {"linear warm-down", linear, 99, 100, 0.145f},
      {"linear reaches the floor at T", linear, 100, 100, 0.1f},
      {"linear stays at the floor", linear, 1000, 100, 0.1f},
      {"linear stays at the floor at the largest step", linear, kMaxU64, 100, 0.1f},
      {"warm-down longer than the run", whole_run, 0, 10, 0.5f},
      {"no warm-down stays at 1", no_warmdown, 1000, 10, 1.0f},
      {"no warm-down warm-up", no_warmdown, 0, 10, 0.625f},
      {"cosine without warm-up starts at 1", cosine, 0, 100, 1.0f},
      {"cosine reaches the floor exactly", cosine, 100, 100, 0.1f},
      {"cosine stays at the floor", cosine, 500, 100, 0.1f},
      {"cosine with T = W: warm-up", short_cosine, 0, 5, 0.28f},
      {"cosine with T = W: last warm-up step", short_cosine, 4, 5, 1.0f},
      {"cosine with T = W: decay length 1", short_cosine, 5, 5, 1.0f},
      {"cosine with T = W: after the decay", short_cosine, 6, 5, 0.1f},
      {"constant", constant, 7, 10, 1.0f},
      {"zero-length run", linear, 0, 0, 0.1f},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.schedule.multiplier_at(row.step, row.total), row.want)
        << row.what << " (s=" << row.step << ", T=" << row.total << ")";
  }
  // Half way down the cosine: half way between 1 and the floor.
  EXPECT_NEAR(cosine.multiplier_at(50, 100), 0.55f, 1e-6f);
}

TEST(MuonMomentumSchedule, MomentumRowsAreExactInSinglePrecision) {
  const MuonMomentumLinearWarmupStableCooldown s{4, 10, 0.85f, 0.95f};
  struct Row {
    uint64_t step, total;
    float want;
  };
  const Row rows[] = {
      {0, 100, 0.85f},   {1, 100, 0.875f},   {4, 100, 0.95f},
      {50, 100, 0.95f},  {90, 100, 0.95f},   {91, 100, 0.94f},
      {100, 100, 0.85f}, {5000, 100, 0.85f}, {kMaxU64, 100, 0.85f},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(s.momentum_at(row.step, row.total), row.want) << "s=" << row.step;
    EXPECT_EQ(MuonMomentumSchedule{s}.momentum_at(row.step, row.total), row.want);
  }
  // No cool-down: the maximum to the end and beyond.
  EXPECT_EQ((MuonMomentumLinearWarmupStableCooldown{0, 0, 0.5f, 0.9f}.momentum_at(kMaxU64, 10)),
            0.9f);
  EXPECT_EQ(MuonMomentumSchedule{}.momentum_at(3, 10), std::nullopt);
}

TEST(TrainingLrSchedule, BinaryFormIsTagThenFields) {
  const TrainingLrSchedule linear = TrainingLrLinearWarmupStableWarmdown{10, 20, 0.5f};
  const std::vector<uint8_t> want = {1, 10, 0, 0, 0, 0, 0, 0, 0, 20,  0,
                                     0, 0,  0, 0, 0, 0, 0, 0, 0, 0x3f};
  EXPECT_EQ(*wire::encode(linear), want);
  EXPECT_EQ(*wire::decode<TrainingLrSchedule>(want), linear);
  EXPECT_EQ(wire::encoded_len(TrainingLrSchedule{}), 1u);
  EXPECT_EQ(wire::encoded_len(TrainingLrSchedule{TrainingLrCosineWarmupDecay{}}), 13u);
  EXPECT_EQ(wire::encoded_len(MuonMomentumSchedule{}), 1u);
  const MuonMomentumSchedule momentum = MuonMomentumLinearWarmupStableCooldown{};
  EXPECT_EQ(wire::encoded_len(momentum), 25u);

  EXPECT_EQ(wire::decode<TrainingLrSchedule>(std::vector<uint8_t>{3}).error().message(),
            "Unexpected variant tag: 3");
  EXPECT_EQ(wire::decode<MuonMomentumSchedule>(std::vector<uint8_t>{2}).error().message(),
            "Unexpected variant tag: 2");
  std::vector<uint8_t> nan = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xc0, 0x7f};
  EXPECT_EQ(wire::decode<TrainingLrSchedule>(nan).error().message(),
            "For portability reasons we do not allow to deserialize NaNs.");
  EXPECT_FALSE(wire::encode(
      TrainingLrSchedule{TrainingLrCosineWarmupDecay{0, std::numeric_limits<float>::quiet_NaN()}}));
  // Infinity passes the encoding; validation refuses it.
  const TrainingLrSchedule inf =
      TrainingLrCosineWarmupDecay{0, std::numeric_limits<float>::infinity()};
  EXPECT_EQ(*wire::decode<TrainingLrSchedule>(*wire::encode(inf)), inf);
}

TEST(TrainingLrSchedule, JsonIsTaggedByKindInEitherForm) {
  struct Row {
    const char* text;
    TrainingLrSchedule want;
  };
  const Row rows[] = {
      {R"({"kind": "constant"})", TrainingLrConstant{}},
      {R"({"min_lr_ratio": 0.1, "warmdown_steps": 20, "kind": "linear_warmup_stable_warmdown",
           "warmup_steps": 10, "note": "ignored"})",
       TrainingLrLinearWarmupStableWarmdown{10, 20, 0.1f}},
      {R"(["cosine_warmup_decay", 5, 0.25])", TrainingLrCosineWarmupDecay{5, 0.25f}},
      {R"(["constant"])", TrainingLrConstant{}},
  };
  for (const Row& row : rows) {
    auto got = wire::from_json<TrainingLrSchedule>(row.text);
    ASSERT_TRUE(got) << row.text << ": " << got.error().message();
    EXPECT_EQ(*got, row.want) << row.text;
  }
  auto m = wire::from_json<MuonMomentumSchedule>(
      R"({"kind": "linear_warmup_stable_cooldown", "warmup_steps": 4, "cooldown_steps": 10,
          "min_momentum": 0.85, "max_momentum": 0.95})");
  ASSERT_TRUE(m) << m.error().message();
  const MuonMomentumSchedule want = MuonMomentumLinearWarmupStableCooldown{4, 10, 0.85f, 0.95f};
  EXPECT_EQ(*m, want);
}

TEST(TrainingLrSchedule, JsonRefusalsNameWhatIsWrong) {
  struct Row {
    std::string got, want;
  };
  const Row rows[] = {
      {json_refusal<TrainingLrSchedule>(R"("constant")"),
       "invalid type: string \"constant\", expected internally tagged enum TrainingLrSchedule"},
      {json_refusal<TrainingLrSchedule>("null"),
       "invalid type: null, expected internally tagged enum TrainingLrSchedule"},
      {json_refusal<TrainingLrSchedule>("1"),
       "invalid type: integer `1`, expected internally tagged enum TrainingLrSchedule"},
      {json_refusal<TrainingLrSchedule>(R"({"warmup_steps": 1})"), "missing field `kind`"},
      {json_refusal<TrainingLrSchedule>(R"({"kind": "cosine"})"),
       "unknown variant `cosine`, expected one of `constant`, `linear_warmup_stable_warmdown`, "
       "`cosine_warmup_decay`"},
      {json_refusal<TrainingLrSchedule>(R"({"kind": "cosine_warmup_decay", "warmup_steps": 1})"),
       "missing field `min_lr_ratio`"},
      {json_refusal<TrainingLrSchedule>(
           R"({"kind": "cosine_warmup_decay", "warmup_steps": 1, "warmup_steps": 2,
               "min_lr_ratio": 0})"),
       "duplicate field `warmup_steps`"},
      {json_refusal<TrainingLrSchedule>(
           R"({"kind": "cosine_warmup_decay", "warmup_steps": -1, "min_lr_ratio": 0})"),
       "invalid value: integer `-1`, expected u64"},
      {json_refusal<MuonMomentumSchedule>(R"("constant")"),
       "invalid type: string \"constant\", expected internally tagged enum MuonMomentumSchedule"},
      {json_refusal<MuonMomentumSchedule>(
           R"({"kind": "linear_warmup_stable_cooldown", "warmup_steps": 4, "cooldown_steps": 10,
               "min_momentum": 0.85})"),
       "missing field `max_momentum`"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got, row.want);
}

TEST(TrainingLrSchedule, DebugNamesVariantAndFields) {
  EXPECT_EQ(
      wire::debug(TrainingLrSchedule{TrainingLrLinearWarmupStableWarmdown{10, 20, 0.1f}}),
      "LinearWarmupStableWarmdown { warmup_steps: 10, warmdown_steps: 20, min_lr_ratio: 0.1 }");
  EXPECT_EQ(wire::debug(MuonMomentumSchedule{}), "Constant");
}

}  // namespace
}  // namespace quorvane::protocol

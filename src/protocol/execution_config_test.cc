// Compression settings, execution settings and budgets.
#include "protocol/execution_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "protocol/budget.h"
#include "protocol/compression_config.h"
#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

TEST(CompressionConfig, JsonRequiresAllFourKeys) {
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  } cases[] = {
      {R"({"seed": 1, "dtype": "fp16", "rank": 4, "codec": "quant_int8", "x": null})", ""},
      {R"({"codec": "none", "rank": 0, "dtype": "bf16"})", "missing field `seed`"},
      {R"({"rank": 0, "dtype": "bf16", "seed": 1})", "missing field `codec`"},
      {R"({"codec": "zstd", "rank": 0, "dtype": "bf16", "seed": 1})",
       "unknown variant `zstd`, expected one of `none`, `column_space_v1`, `quant_int8`"},
      {R"({"codec": "none", "rank": 0, "dtype": "f32", "seed": 1})",
       "unknown variant `f32`, expected one of `bf16`, `fp16`, `fp32`"},
      {R"({"codec": "none", "rank": 0, "rank": 1, "dtype": "bf16", "seed": 1})",
       "duplicate field `rank`"},
  };
  for (const Case& c : cases) {
    auto r = wire::from_json<CompressionConfig>(c.text);
    if (!*c.error) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, (CompressionConfig{CompressionCodec::kQuantInt8, 4, TensorDtype::kFp16, 1}));
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text, c.error) << c.text;
    }
  }
}

TEST(CompressionConfig, BinaryIsAlwaysFourteenBytes) {
  for (uint64_t seed : {uint64_t{0}, std::numeric_limits<uint64_t>::max()}) {
    EXPECT_EQ(wire::encoded_len(CompressionConfig{CompressionCodec::kNone, 0, {}, seed}), 14u);
  }
  const std::vector<uint8_t> good =
      *wire::encode(CompressionConfig{CompressionCodec::kColumnSpaceV1, 8, TensorDtype::kBf16, 9});
  struct Case {
    size_t offset;
    uint8_t byte;
  } cases[] = {{0, 3}, {5, 3}};  // codec, dtype
  for (const Case& c : cases) {
    auto bytes = good;
    bytes[c.offset] = c.byte;
    EXPECT_EQ(wire::decode<CompressionConfig>(bytes).error().message(),
              "Unexpected variant tag: 3");
  }
  EXPECT_EQ(wire::decode<CompressionConfig>(std::span(good.data(), 13)).error().message(),
            "Unexpected length of input");
}

TEST(ExecutionConfig, FourBytesAndDebug) {
  ExecutionConfig e{4};
  EXPECT_EQ(*wire::encode(e), (std::vector<uint8_t>{4, 0, 0, 0}));
  EXPECT_EQ(*wire::decode<ExecutionConfig>(std::vector<uint8_t>{4, 0, 0, 0}), e);
  EXPECT_EQ(wire::decode<ExecutionConfig>(std::vector<uint8_t>{4, 0, 0}).error().message(),
            "Unexpected length of input");
  EXPECT_EQ(wire::debug(e), "ExecutionConfig { context_parallel_shards: 4 }");
  EXPECT_EQ(wire::debug(CompressionCodec::kColumnSpaceV1), "ColumnSpaceV1");
}

TEST(Budget, FirstLimitReachedInOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using L = BudgetLimit;
  const auto none = std::nullopt;
  struct Case {
    Budget budget;
    BudgetUsage usage;
    std::optional<L> want;
  } cases[] = {
      {{}, {1'000'000, 1'000'000, 1'000'000, 1e12}, none},
      {{100, 1}, {0, 512}, none},
      {{100, 1}, {1, 512}, L::kTokens},
      {{100, 1}, {100, 512}, L::kSteps},  // steps are tested first
      {{100}, {99, 512}, none},
      {{none, 1000}, {2, 499}, none},
      {{none, 1000}, {2, 500}, L::kTokens},
      // Tokens saturate instead of wrapping round to a small count.
      {{none, std::numeric_limits<uint64_t>::max()}, {1ull << 40, 1ull << 40}, L::kTokens},
      {{none, none, 6e6}, {10, 100, 1000}, L::kFlops},
      {{none, none, 6e6 + 1}, {10, 100, 1000}, none},
      {{none, none, inf}, {1'000'000, 1'000'000, 1'000'000}, none},
      {{none, none, nan, nan}, {1'000'000, 1'000'000, 1'000'000, 1e12}, none},
      {{none, none, none, 60.0}, {1, 1, 1, 59.5}, none},
      {{none, none, none, 60.0}, {1, 1, 1, 60.0}, L::kWallSecs},
      {{none, none, 1.0, 60.0}, {1, 1, 1, 60.0}, L::kFlops},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(budget_reached(c.budget, c.usage), c.want) << wire::debug(c.budget);
  }
}

TEST(Budget, DebugListsTheFourLimits) {
  EXPECT_EQ(wire::debug(Budget{100, std::nullopt, 1e18, std::nullopt}),
            "Budget { max_steps: Some(100), max_tokens: None, max_flops: Some(1e18), "
            "max_wall_secs: None }");
}

}  // namespace
}  // namespace quorvane::protocol

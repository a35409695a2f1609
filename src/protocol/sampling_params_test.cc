#include "protocol/sampling_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/hex.h"
#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

SamplingParams worked_example() {
  SamplingParams p;
  p.max_tokens = 16;
  p.temperature = 0.5f;
  p.top_p = 1.0f;
  p.top_k = 40;
  p.repetition_penalty = 1.0f;
  p.seed = 7;
  p.stop_tokens = {2};
  p.stop_strings = {"END"};
  return p;
}

TEST(SamplingParams, WorkedExamplePreimageAndEncoding) {
  const auto p = worked_example();
  const std::string expected =
      "1000000000"
      "00003f0000803f28000000000080"
      "3f0700000000000000010000000200000001000000"
      "03000000454e44";
  const auto pre = canonical_preimage(p);
  EXPECT_EQ(pre.size(), 47u);
  EXPECT_EQ(hex_encode(pre), expected);
  EXPECT_EQ(*wire::encode(p), pre);
  auto back = wire::decode<SamplingParams>(pre);
  ASSERT_TRUE(back);
  EXPECT_EQ(static_cast<const SamplingParamsFields&>(*back), p);
}

TEST(SamplingParams, PreimageLengthsAndOrder) {
  SamplingParams p = worked_example();
  p.stop_tokens.clear();
  p.stop_strings.clear();
  auto pre = canonical_preimage(p);
  ASSERT_EQ(pre.size(), 36u);
  EXPECT_EQ(std::vector<uint8_t>(pre.end() - 8, pre.end()), std::vector<uint8_t>(8, 0));

  struct Row {
    std::vector<uint32_t> tokens;
    std::vector<std::string> strings;
    size_t len;
  };
  const Row rows[] = {
      {{}, {""}, 40},
      {{1, 2, 3}, {}, 48},
      {{}, {"ab", "", "xyz"}, 36 + 6 + 4 + 7},
      {{7}, {"\xc3\xa9"}, 36 + 4 + 6},
  };
  for (const auto& row : rows) {
    p.stop_tokens = row.tokens;
    p.stop_strings = row.strings;
    pre = canonical_preimage(p);
    EXPECT_EQ(pre.size(), row.len);
    EXPECT_EQ(*wire::encode(p), pre);
  }
  // The empty stop string adds exactly four zero bytes.
  p.stop_tokens.clear();
  p.stop_strings = {""};
  pre = canonical_preimage(p);
  EXPECT_EQ(std::vector<uint8_t>(pre.end() - 8, pre.end()),
            (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));

  SamplingParams a = worked_example(), b = worked_example();
  a.stop_tokens = {1, 2};
  b.stop_tokens = {2, 1};
  EXPECT_NE(canonical_preimage(a), canonical_preimage(b));
  a = worked_example(), b = worked_example();
  a.stop_strings = {"x", "y"};
  b.stop_strings = {"y", "x"};
  EXPECT_NE(canonical_preimage(a), canonical_preimage(b));
}

TEST(SamplingParams, FloatBitsAndNaN) {
  SamplingParams a = worked_example(), b = worked_example();
  a.temperature = 0.0f;
  b.temperature = -0.0f;
  const auto pa = canonical_preimage(a), pb = canonical_preimage(b);
  EXPECT_EQ(hex_encode(std::span(pa).subspan(4, 4)), "00000000");
  EXPECT_EQ(hex_encode(std::span(pb).subspan(4, 4)), "00000080");

  SamplingParams n = worked_example();
  n.top_p = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(wire::encode(n));
  const auto pre = canonical_preimage(n);
  EXPECT_EQ(pre.size(), 47u);
  // A NaN on the wire is refused by the reader too.
  auto bytes = *wire::encode(worked_example());
  bytes[8] = 0x00, bytes[9] = 0x00, bytes[10] = 0xc0, bytes[11] = 0x7f;
  EXPECT_FALSE(wire::decode<SamplingParams>(bytes));
}

TEST(SamplingParams, ReaderRefusals) {
  const auto good = *wire::encode(worked_example());
  for (size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_FALSE(wire::decode<SamplingParams>(std::span(good).first(cut))) << cut;
  }
  auto bad_utf8 = good;
  bad_utf8[44] = 0xff;
  EXPECT_FALSE(wire::decode<SamplingParams>(bad_utf8));
}

TEST(SamplingParams, DebugShowsCountsNotStops) {
  SamplingParams p = worked_example();
  p.stop_strings = {"secret-stop-1", "secret-stop-2", "secret-stop-3"};
  p.stop_tokens = {99999, 2};
  const std::string d = wire::debug(p);
  EXPECT_EQ(d,
            "SamplingParams { max_tokens: 16, temperature: 0.5, top_p: 1.0, top_k: 40, "
            "repetition_penalty: 1.0, seed: 7, stop_tokens_len: 2, stop_strings_len: 3 }");
  EXPECT_EQ(d.find("secret"), std::string::npos);
  EXPECT_EQ(d.find("99999"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::protocol

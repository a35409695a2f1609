#include "crypto/blake3_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.h"
#include "crypto/sealed_shard_testing.h"

namespace quorvane::crypto {
namespace {

// The input pattern of the official BLAKE3 test vectors: byte i is i mod 251.
std::vector<uint8_t> official_input(size_t len) {
  std::vector<uint8_t> out(len);
  for (size_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(i % 251);
  return out;
}

// Runs `b3sum --no-names` on a temporary file holding `bytes`; answers the
// hex digest it prints.
std::string b3sum_of(std::span<const uint8_t> bytes) {
  shard_testing::TempFile file(bytes, "b3");
  int status = -1;
  std::string out =
      shard_testing::run_command("b3sum --no-names '" + file.path().string() + "'", &status);
  EXPECT_EQ(status, 0);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Every input length of the official test vectors, plus lengths around the
// 1 MiB segment size of sealed shards.
const size_t kLengths[] = {0,    1,    2,     3,     4,      5,       6,       7,      8,    63,
                           64,   65,   127,   128,   129,    1023,    1024,    1025,   2048, 2049,
                           3072, 3073, 4096,  4097,  5120,   5121,    6144,    6145,   7168, 7169,
                           8192, 8193, 16384, 31744, 102400, 1048575, 1048576, 1048577};

TEST(Blake3, MatchesB3sumOverOfficialLengths) {
  for (size_t len : kLengths) {
    const auto input = official_input(len);
    EXPECT_EQ(hex_encode(blake3(input)), b3sum_of(input)) << "length " << len;
  }
}

TEST(Blake3, StreamingAtAnySplitEqualsOneShot) {
  const auto input = official_input(102400 + 17);
  const auto want = blake3(input);
  // Splits that fall inside a block, on block and chunk boundaries and past
  // several chunks.
  for (size_t step : {1u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 4096u, 50000u}) {
    Blake3 h;
    for (size_t off = 0; off < input.size(); off += step) {
      h.update(std::span(input).subspan(off, std::min(step, input.size() - off)));
    }
    EXPECT_EQ(h.finalize(), want) << "step " << step;
  }
}

TEST(Blake3, ResetStartsAfreshAndFinalizeKeepsState) {
  const auto a = official_input(3000);
  Blake3 h;
  h.update(official_input(77));
  h.reset();
  h.update(std::span(a).first(1000));
  const auto partial = h.finalize();
  EXPECT_EQ(partial, blake3(std::span(a).first(1000)));
  h.update(std::span(a).subspan(1000));
  EXPECT_EQ(h.finalize(), blake3(a));
  // The empty input's digest, from the official vectors.
  EXPECT_EQ(hex_encode(Blake3().finalize()),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

}  // namespace
}  // namespace quorvane::crypto

#include "crypto/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/test_hex.h"

namespace quorvane::crypto {
namespace {

using testing::hexa;

// FIPS 180-4 example digests.
TEST(Sha256, PublishedDigests) {
  struct Row {
    std::string input;
    const char* hex;
  };
  const Row rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(sha256(bytes_of(row.input)), hexa<32>(row.hex)) << row.hex;
    EXPECT_EQ(sha256_hex(bytes_of(row.input)), row.hex);
  }
}

TEST(Sha256, PartsHashAsPlainConcatenation) {
  const Digest abc = sha256(bytes_of("abc"));
  EXPECT_EQ(sha256_parts({bytes_of("ab"), bytes_of("c")}), abc);
  EXPECT_EQ(sha256_parts({bytes_of("a"), bytes_of("bc")}), abc);
  EXPECT_EQ(sha256_parts({bytes_of("abc")}), abc);
  EXPECT_EQ(sha256_parts({bytes_of(""), bytes_of("abc"), bytes_of("")}), abc);

  const Digest empty = sha256(bytes_of(""));
  EXPECT_EQ(sha256_parts(std::span<const Bytes>{}), empty);
  EXPECT_EQ(sha256_parts({bytes_of(""), bytes_of("")}), empty);
}

TEST(Sha256, IncrementalStateMatchesOneShotAndStartsOver) {
  std::vector<uint8_t> data(10000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  Sha256 h;
  for (size_t off = 0; off < data.size(); off += 333) {
    h.update(Bytes(data).subspan(off, std::min<size_t>(333, data.size() - off)));
  }
  EXPECT_EQ(h.finish(), sha256(data));
  // After finish the state is fresh again.
  h.update(bytes_of("abc"));
  EXPECT_EQ(h.finish(), sha256(bytes_of("abc")));
  Sha256 moved = std::move(h);
  EXPECT_EQ(moved.finish(), sha256(bytes_of("")));
}

TEST(Sha256, HexIsAlwaysSixtyFourLowerCaseCharacters) {
  for (int i = 0; i < 64; ++i) {
    const std::string in(static_cast<size_t>(i), static_cast<char>('a' + i % 26));
    const std::string hex = sha256_hex(bytes_of(in));
    ASSERT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  }
}

}  // namespace
}  // namespace quorvane::crypto

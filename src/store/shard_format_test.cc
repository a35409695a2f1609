#include "store/shard_format.h"

#include <gtest/gtest.h>

namespace quorvane::store {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ShardFormat, AssociatedDataBindsVersionAndUri) {
  auto uri = bytes("vyre://job/ckpt/0");
  auto ad = associated_data(1, uri);
  ASSERT_EQ(ad.size(), 14 + uri.size());
  EXPECT_EQ(std::vector<uint8_t>(ad.begin(), ad.begin() + 14),
            (std::vector<uint8_t>{'O', 'S', 'H', 'D', 1, 0, 17, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(ad.begin() + 14, ad.end()), uri);
  EXPECT_NE(associated_data(1, bytes("vyre://job/ckpt/1")), ad);
  EXPECT_EQ(associated_data(1, {}).size(), 14u);
}

TEST(ShardFormat, HeaderVerdicts) {
  struct Row {
    std::vector<uint8_t> header;
    std::optional<std::string> message;
  };
  const Row rows[] = {
      {{'O', 'S', 'H', 'D', 1, 0}, std::nullopt},
      {{'O', 'S', 'H', 'D', 1}, "missing shard schema header"},
      {{'X', 'S', 'H', 'D', 1, 0}, "missing shard schema header"},
      {{'O', 'S', 'H', 'D', 0, 0}, "legacy shard schema 0 is not bound to its store URI"},
      {{'O', 'S', 'H', 'D', 2, 0}, "unknown shard schema 2 (this build reads up to 1)"},
      {{'O', 'S', 'H', 'D', 0xFF, 0xFF}, "unknown shard schema 65535 (this build reads up to 1)"},
  };
  for (const auto& row : rows) {
    auto v = check_shard_header(row.header);
    EXPECT_EQ(v ? std::optional<std::string>(v->message()) : std::nullopt, row.message);
  }
}

}  // namespace
}  // namespace quorvane::store

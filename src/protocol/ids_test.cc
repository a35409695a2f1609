#include "protocol/ids.h"

#include <map>
#include <optional>
#include <unordered_set>

#include <gtest/gtest.h>

#include "platform/random.h"
#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

std::expected<void, std::string> counting_source(std::span<uint8_t> out, void*) {
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i);
  return {};
}

bool is_v4(const Uuid& u) { return (u.bytes[6] >> 4) == 4 && (u.bytes[8] >> 6) == 2; }

TEST(Ids, RandomBytesZeroToFifteenGiveTheReferenceUuid) {
  std::array<uint8_t, 16> r;
  for (size_t i = 0; i < 16; ++i) r[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(Uuid::v4_from_random(r).to_string(), "0f0e0d0c-0b0a-4908-8706-050403020100");
  // Through the system source seam, as new identifiers are made.
  platform::set_random_source_for_testing(counting_source, nullptr);
  EXPECT_EQ(JobId().to_string(), "0f0e0d0c-0b0a-4908-8706-050403020100");
  EXPECT_EQ(RequestId::make().to_string(), "0f0e0d0c-0b0a-4908-8706-050403020100");
  platform::set_random_source_for_testing(nullptr, nullptr);
}

TEST(Ids, DefaultsAndNewValuesAreFreshVersion4) {
  JobId a, b;
  NodeId c, d;
  EXPECT_NE(a, b);
  EXPECT_NE(c, d);
  for (const Uuid& u : {a.uuid(), b.uuid(), c.uuid(), d.uuid(), NodeId::make().uuid()}) {
    EXPECT_TRUE(is_v4(u)) << u.to_string();
  }
  std::unordered_set<NodeId> set{c, d};
  EXPECT_EQ(set.size(), 2u);
}

TEST(Ids, AcceptedShapesReadAsOneIdentifierWrittenLowerHyphenated) {
  const char* kCanonical = "0b8e6c1a-5f2d-4a77-9d1e-3c4b5a697887";
  for (std::string text : {"\"0B8E6C1A5F2D4A779D1E3C4B5A697887\"",
                           "\"0b8e6c1a-5f2d-4a77-9d1e-3c4b5a697887\"",
                           "\"{0b8e6c1a-5f2d-4a77-9d1e-3c4b5a697887}\"",
                           "\"urn:uuid:0b8e6c1a-5f2d-4a77-9d1e-3c4b5a697887\"",
                           "\"0B8E6C1A-5f2d-4A77-9d1e-3C4B5A697887\""}) {
    auto id = wire::from_json<NodeId>(text);
    ASSERT_TRUE(id) << text << ": " << id.error().message();
    EXPECT_EQ(id->to_string(), kCanonical);
    EXPECT_EQ(wire::to_json(*id), std::string("\"") + kCanonical + "\"");
  }
}

TEST(Ids, RefusedShapesSayWhy) {
  struct Row {
    const char* text;
    const char* error;
  };
  const Row rows[] = {
      {"URN:UUID:0b8e6c1a-5f2d-4a77-9d1e-3c4b5a697887",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` "
       "followed by [0-9a-fA-F-], found `U` at 1"},
      {"0b8e6c1a-5f2d-4a77-9d1e-3c4b5a69788",
       "UUID parsing failed: invalid group length in group 4: expected 12, found 11"},
      {"0b8e6c1a-5f2d-4a77-9d1e-3c4b5a6978877",
       "UUID parsing failed: invalid group length in group 4: expected 12, found 13"},
      {"0b8e6c1a5-f2d-4a77-9d1e-3c4b5a697887",
       "UUID parsing failed: invalid group length in group 0: expected 8, found 9"},
      {"0b8e6c1a-5f2d-4a77-9d1e-3c4b5a69788g",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` "
       "followed by [0-9a-fA-F-], found `g` at 36"},
      {"0b8e6c1a-5f2d-4a77-9d1e3c4b5a697887",
       "UUID parsing failed: invalid group count: expected 5, found 4"},
      {"0b8e6c1a5f2d4a779d1e3c4b5a69788",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 31"},
      {"", "UUID parsing failed: invalid length: expected length 32 for simple format, found 0"},
  };
  for (const auto& row : rows) {
    auto u = Uuid::parse(row.text);
    ASSERT_FALSE(u) << row.text;
    EXPECT_EQ(u.error(), row.error) << row.text;
  }
  // Through JSON the text comes with the position.
  auto j = wire::from_json<JobId>(R"("0b8e6c1a-5f2d-4a77-9d1e-3c4b5a69788")");
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().message(),
            "UUID parsing failed: invalid group length in group 4: expected 12, found 11 at line 1 "
            "column 37");
}

TEST(Ids, OnlyJsonStringsAreIdentifiers) {
  for (const char* text : {"5", "[1]", "{}", "null", "true"}) {
    auto id = wire::from_json<NodeId>(text);
    ASSERT_FALSE(id) << text;
    EXPECT_NE(id.error().text.find("expected a formatted UUID string"), std::string::npos)
        << id.error().text;
  }
}

TEST(Ids, OptionalAndListForms) {
  EXPECT_FALSE(*wire::from_json<std::optional<JobId>>("null"));
  auto id = *NodeId::parse("00000000-0000-0000-0000-000000000000");
  std::vector<NodeId> list{id, id};
  auto bytes = *wire::encode(list);
  EXPECT_EQ(bytes.size(), 4u + 32u);
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(wire::to_json(list),
            R"(["00000000-0000-0000-0000-000000000000","00000000-0000-0000-0000-000000000000"])");
}

TEST(Ids, BinaryIsSixteenRawBytesTakenWithoutChecks) {
  std::vector<uint8_t> bytes(16, 0xFF);
  auto id = wire::decode<RequestId>(bytes);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->to_string(), "ffffffff-ffff-ffff-ffff-ffffffffffff");
  EXPECT_EQ(*wire::encode(*id), bytes);
  bytes.pop_back();
  auto short_read = wire::decode<RequestId>(bytes);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().message(), "Unexpected length of input");
}

TEST(Ids, DebugShowsTypeAndText) {
  auto id = *NodeId::parse("0f0e0d0c-0b0a-4908-8706-050403020100");
  EXPECT_EQ(wire::debug(id), "NodeId(0f0e0d0c-0b0a-4908-8706-050403020100)");
  EXPECT_EQ(wire::debug(id, true), "NodeId(\n    0f0e0d0c-0b0a-4908-8706-050403020100,\n)");
  EXPECT_EQ(wire::debug(*JobId::parse("0f0e0d0c-0b0a-4908-8706-050403020100")),
            "JobId(0f0e0d0c-0b0a-4908-8706-050403020100)");
}

TEST(Ids, OrderIsByUnsignedBytes) {
  auto lo = *JobId::parse("00ffffff-ffff-ffff-ffff-ffffffffffff");
  auto hi = *JobId::parse("80000000-0000-0000-0000-000000000000");
  EXPECT_LT(lo, hi);
  std::map<JobId, int> m{{hi, 1}, {lo, 0}};
  EXPECT_EQ(m.begin()->first, lo);
}

}  // namespace
}  // namespace quorvane::protocol

#include "protocol/account_id.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <sstream>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "protocol/governance.h"
#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

const std::string kHex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(AccountId, AcceptsNamesUnchanged) {
  for (const std::string& text :
       std::vector<std::string>{"ab", "0x", "alice.vyre", "a-b_c.d2", "a.b.c.d", "bob_1-x.vyre",
                                std::string(64, 'a'), kHex64}) {
    auto id = VyreAccountId::create(text);
    ASSERT_TRUE(id) << text << ": " << id.error().message();
    EXPECT_EQ(id->as_str(), text);
    EXPECT_EQ(id->to_string(), text);
  }
}

TEST(AccountId, RefusalsNameTheFirstFailingRule) {
  using namespace account_reason;
  std::string hex_upper_first = kHex64;
  hex_upper_first[0] = 'A';
  std::string hex_upper_last = kHex64;
  hex_upper_last[63] = 'F';
  std::string hex_upper_inner = kHex64;
  hex_upper_inner[10] = 'A';
  struct Row {
    std::string text;
    std::string_view reason;
  };
  const std::vector<Row> rows = {
      {"", kLength},
      {"a", kLength},
      {"alice.", kEmptySegment},
      {".alice", kEmptySegment},
      {"alice..vyre", kEmptySegment},
      {"..", kEmptySegment},
      {"Alice", kSegmentEnds},
      {"_alice", kSegmentEnds},
      {"alice-", kSegmentEnds},
      {"al!ce", kSegmentBytes},
      {"al ce", kSegmentBytes},
      {"alICe", kSegmentBytes},
      // Segments are examined left to right: the first one decides.
      {"a_.b!c", kSegmentEnds},
      {"a!b.-c", kSegmentBytes},
      {" alice", kSegmentEnds},
      {"alice\n", kSegmentEnds},
      // Upper-case hex digits do not make an implicit account.
      {hex_upper_first, kSegmentEnds},
      {hex_upper_last, kSegmentEnds},
      {hex_upper_inner, kSegmentBytes},
      // 64 bytes that are not all hex go through the segment rules.
      {std::string(63, 'a') + "!", kSegmentEnds},
      // A two-byte character passes the length rule and fails at its ends.
      {"\xc3\xa9", kSegmentEnds},
      {"a\xc3\xa9"
       "b",
       kSegmentBytes},
  };
  for (const Row& row : rows) {
    auto id = VyreAccountId::create(row.text);
    ASSERT_FALSE(id) << row.text;
    EXPECT_EQ(id.error().reason, row.reason) << row.text;
    EXPECT_EQ(id.error().text, row.text);
  }
}

TEST(AccountId, OverLongValuesAreWithheld) {
  for (size_t len : {65u, 100u, 4096u}) {
    const std::string text(len, 'a');
    for (auto id : {VyreAccountId::create(text), VyreAccountId::create(std::string_view(text))}) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().reason, account_reason::kLength);
      EXPECT_EQ(id.error().text, "<" + std::to_string(len) + "-byte value withheld>");
    }
  }
  EXPECT_EQ(VyreAccountId::create(std::string(65, 'a')).error().message(),
            "invalid VYRE account id `<65-byte value withheld>`: length must be 2..=64");
  EXPECT_EQ(VyreAccountId::create("a").error().message(),
            "invalid VYRE account id `a`: length must be 2..=64");
}

TEST(AccountId, ComparedAndHashedByText) {
  auto a = *VyreAccountId::create("alice.vyre");
  auto b = *VyreAccountId::create(std::string("alice.vyre"));
  auto c = *VyreAccountId::create("bob.vyre");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_LT(a, c);
  std::unordered_map<VyreAccountId, int> m{{a, 1}, {c, 2}};
  EXPECT_EQ(m.at(b), 1);
  std::ostringstream os;
  os << a;
  EXPECT_EQ(os.str(), "alice.vyre");
}

struct Holder {
  VyreAccountId account;
  std::optional<VyreAccountId> payout;
  std::vector<VyreAccountId> members;
  std::map<std::string, VyreAccountId> by_name;
  std::vector<std::tuple<VyreAccountId, uint64_t, uint32_t>> rows;
  static constexpr std::string_view kName = "Holder";
  static constexpr auto kFields =
      wire::fields(wire::field("account", &Holder::account), wire::field("payout", &Holder::payout),
                   wire::field("members", &Holder::members),
                   wire::field("by_name", &Holder::by_name), wire::field("rows", &Holder::rows));
  bool operator==(const Holder&) const = default;
};

TEST(AccountId, JsonIsTheBareStringEverywhere) {
  Holder h{*VyreAccountId::create("alice.vyre"),
           std::nullopt,
           {*VyreAccountId::create("ab"), *VyreAccountId::create(kHex64)},
           {{"x", *VyreAccountId::create("bob.vyre")}},
           {{*VyreAccountId::create("carol.vyre"), 7, 3}}};
  const std::string json = wire::to_json(h);
  EXPECT_EQ(json, R"({"account":"alice.vyre","payout":null,"members":["ab",")" + kHex64 +
                      R"("],"by_name":{"x":"bob.vyre"},"rows":[["carol.vyre",7,3]]})");
  auto back = wire::from_json<Holder>(json);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, h);
  auto pretty = wire::from_json<Holder>(wire::to_json(h, /*pretty=*/true));
  ASSERT_TRUE(pretty) << pretty.error().message();
  EXPECT_EQ(*pretty, h);

  h.payout = *VyreAccountId::create("dave.vyre");
  auto with_payout = wire::from_json<Holder>(wire::to_json(h));
  ASSERT_TRUE(with_payout);
  EXPECT_EQ(with_payout->payout, h.payout);

  auto bin = wire::decode<Holder>(*wire::encode(h));
  ASSERT_TRUE(bin) << bin.error().message();
  EXPECT_EQ(*bin, h);
  EXPECT_EQ(wire::debug(h.account), R"(VyreAccountId("alice.vyre"))");
}

TEST(AccountId, InvalidNameFailsTheWholeRead) {
  auto bare = wire::from_json<VyreAccountId>(R"("Bob")");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().text,
            "invalid VYRE account id `Bob`: segment must start and end alphanumeric");
  EXPECT_TRUE(bare.error().message().starts_with(bare.error().text + " at line 1 column"))
      << bare.error().message();

  struct Row {
    std::string json;
    std::string text;
  };
  const std::vector<Row> rows = {
      {R"({"account":"Bob","payout":null,"members":[],"by_name":{},"rows":[]})",
       "invalid VYRE account id `Bob`: segment must start and end alphanumeric"},
      {R"({"account":"ab","payout":"a.","members":[],"by_name":{},"rows":[]})",
       "invalid VYRE account id `a.`: empty segment (leading/trailing/double dot)"},
      {R"({"account":"ab","payout":null,"members":["ok","x"],"by_name":{},"rows":[]})",
       "invalid VYRE account id `x`: length must be 2..=64"},
      {R"({"account":"ab","payout":null,"members":[],"by_name":{"k":"a b"},"rows":[]})",
       "invalid VYRE account id `a b`: only [a-z0-9_-] and `.` allowed"},
      {R"({"account":"ab","payout":null,"members":[],"by_name":{},"rows":[["_x",1,2]]})",
       "invalid VYRE account id `_x`: segment must start and end alphanumeric"},
  };
  for (const Row& row : rows) {
    auto h = wire::from_json<Holder>(row.json);
    ASSERT_FALSE(h) << row.json;
    EXPECT_EQ(h.error().text, row.text) << row.json;
  }
  EXPECT_EQ(wire::from_json<VyreAccountId>("7").error().kind, wire::ErrorKind::kInvalidType);
}

TEST(AccountId, BinaryReadRefusesInvalidNames) {
  std::vector<uint8_t> bytes = {3, 0, 0, 0, 'B', 'o', 'b'};
  auto id = wire::decode<VyreAccountId>(bytes);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(),
            "invalid VYRE account id `Bob`: segment must start and end alphanumeric");
  bytes = {2, 0, 0, 0, 'o', 'k'};
  ASSERT_TRUE(wire::decode<VyreAccountId>(bytes));
}

TEST(AccountId, ImplicitAccountOfAKey) {
  std::array<uint8_t, 32> key{};
  key[0] = 0xab;
  key[31] = 0x01;
  const std::string hex = "ab" + std::string(60, '0') + "01";
  EXPECT_TRUE(VyreAccountId::create(hex)->is_implicit_for(key));
  key[31] = 0x02;
  EXPECT_FALSE(VyreAccountId::create(hex)->is_implicit_for(key));
  EXPECT_FALSE(VyreAccountId::create("alice.vyre")->is_implicit_for(key));
}

TEST(AccountId, YoctoPerVyre) {
  auto one = parse_u128_dec("1000000000000000000000000");
  ASSERT_TRUE(one);
  EXPECT_TRUE(*one == kYoctoPerVyre);
}

}  // namespace
}  // namespace quorvane::protocol

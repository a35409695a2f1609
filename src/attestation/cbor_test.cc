#include "attestation/cbor.h"

#include <gtest/gtest.h>

#include "base/hex.h"

namespace quorvane::attestation {
namespace {

std::vector<uint8_t> h(std::string_view hex) { return *hex_decode(hex); }

TEST(Cbor, ReadsTheRfcExamples) {
  struct Row {
    const char* hex;
    CborValue::Type type;
    int64_t integer;  // for integers
  };
  const Row rows[] = {
      {"00", CborValue::Type::kUnsigned, 0},
      {"17", CborValue::Type::kUnsigned, 23},
      {"1818", CborValue::Type::kUnsigned, 24},
      {"1903e8", CborValue::Type::kUnsigned, 1000},
      {"1b000000e8d4a51000", CborValue::Type::kUnsigned, 1000000000000},
      {"20", CborValue::Type::kNegative, -1},
      {"3903e7", CborValue::Type::kNegative, -1000},
      {"f4", CborValue::Type::kFalse, 0},
      {"f6", CborValue::Type::kNull, 0},
      {"f93c00", CborValue::Type::kFloat, 0},
      {"c074323031332d30332d32315432303a30343a30305a", CborValue::Type::kTag, 0},
      {"5f42010243030405ff", CborValue::Type::kBytes, 0},
      {"7f657374726561646d696e67ff", CborValue::Type::kText, 0},
      {"9f018202039f0405ffff", CborValue::Type::kArray, 0},
      {"bf61610161629f0203ffff", CborValue::Type::kMap, 0},
  };
  for (const auto& row : rows) {
    auto bytes = h(row.hex);
    auto got = read_cbor(bytes, 4);
    ASSERT_TRUE(got) << row.hex;
    EXPECT_EQ(got->value.type, row.type) << row.hex;
    EXPECT_TRUE(got->rest.empty()) << row.hex;
    EXPECT_EQ(got->value.raw.size(), bytes.size()) << row.hex;
    if (row.type == CborValue::Type::kUnsigned || row.type == CborValue::Type::kNegative) {
      EXPECT_EQ(got->value.as_int(), row.integer) << row.hex;
    }
  }
  auto chunks = read_cbor(h("5f42010243030405ff"), 4);
  EXPECT_EQ(chunks->value.bytes, h("0102030405"));
  auto text = read_cbor(h("7f657374726561646d696e67ff"), 4);
  EXPECT_EQ(text->value.text(), "streaming");
}

TEST(Cbor, HandsBackTheBytesAfterTheItem) {
  auto bytes = h("a1616101ff00");
  auto got = read_cbor(bytes, 4);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value.items.size(), 2u);
  EXPECT_EQ(std::vector<uint8_t>(got->rest.begin(), got->rest.end()), h("ff00"));
  EXPECT_EQ(got->value.raw.size(), 4u);
}

TEST(Cbor, NestingLimitCountsArraysMapsAndTags) {
  struct Row {
    const char* hex;
    int limit;
    std::optional<CborError> error;
  };
  const Row rows[] = {
      {"81818181 00", 4, std::nullopt},           // four arrays
      {"8181818181 00", 4, CborError::kTooDeep},  // five
      {"a1 00 a1 00 c1 81 00", 4, std::nullopt},  // map, map, tag, array
      {"a1 00 a1 00 c1 81 81 00", 4, CborError::kTooDeep},
      {"9f9f9f9f9f00ffffffffff", 4, CborError::kTooDeep},  // indefinite arrays count too
      {"8100", 0, CborError::kTooDeep},
  };
  for (const auto& row : rows) {
    std::string hex(row.hex);
    std::erase(hex, ' ');
    auto bytes = h(hex);
    auto got = read_cbor(bytes, row.limit);
    if (row.error) {
      ASSERT_FALSE(got) << row.hex;
      EXPECT_EQ(got.error(), *row.error) << row.hex;
    } else {
      EXPECT_TRUE(got) << row.hex;
    }
  }
}

TEST(Cbor, RefusesMalformedInput) {
  for (const char* hex : {
           "",                                    // nothing
           "18",                                  // argument cut short
           "1c",                                  // reserved additional information
           "ff",                                  // a break outside an indefinite item
           "43 0102",                             // byte string longer than the input
           "62 c328",                             // text that is not UTF-8
           "9b ffffffffffffffff",                 // a count no input can hold
           "bb 0000000100000000", "a2 00 00 00",  // map missing a value
           "5f 41 00 61 00 ff",                   // indefinite bytes with a text chunk
           "9f 00",                               // indefinite array without its break
           "bf 00 ff",                            // indefinite map: key without a value
           "f8 10",                               // two-byte simple value below 32
           "1f",                                  // indefinite unsigned
           "fc",                                  // reserved simple
       }) {
    std::string s(hex);
    std::erase(s, ' ');
    auto bytes = h(s);
    auto got = read_cbor(bytes, 4);
    ASSERT_FALSE(got) << hex;
    EXPECT_EQ(got.error(), CborError::kMalformed) << hex;
  }
}

}  // namespace
}  // namespace quorvane::attestation

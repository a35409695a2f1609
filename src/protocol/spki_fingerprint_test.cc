#include "protocol/spki_fingerprint.h"

#include <gtest/gtest.h>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

TEST(SpkiFingerprint, HexTextParse) {
  const std::string hex64(64, 'A');
  struct Row {
    std::string text;
    const char* error;  // empty: accepted
  };
  const Row rows[] = {
      {"  " + hex64 + " \n", ""},
      {"\u3000" + std::string(64, 'f') + "\u00a0", ""},
      {std::string(63, 'a'), "not valid hex"},
      {std::string(62, 'a'), "SPKI fingerprint must be 32 bytes (64 hex chars)"},
      {std::string(62, 'a') + "zz", "not valid hex"},
      {hex64 + "00", "SPKI fingerprint must be 32 bytes (64 hex chars)"},
      {"", "SPKI fingerprint must be 32 bytes (64 hex chars)"},
  };
  for (const auto& row : rows) {
    auto got = SpkiFingerprint::parse_hex(row.text);
    if (*row.error == 0) {
      ASSERT_TRUE(got) << row.text;
      EXPECT_EQ(got->bytes[0], row.text.find('f') != std::string::npos ? 0xff : 0xaa);
    } else {
      ASSERT_FALSE(got) << row.text;
      EXPECT_EQ(got.error().text, row.error);
      EXPECT_EQ(got.error().message(), std::string("malformed certificate DER: ") + row.error);
    }
  }
  EXPECT_EQ(SpkiParseError{"element truncated"}.debug(), R"(SpkiParseError("element truncated"))");
}

TEST(SpkiFingerprint, JsonForms) {
  SpkiFingerprint f;
  for (size_t i = 0; i < 32; ++i) f.bytes[i] = static_cast<uint8_t>(i);
  const std::string json = wire::to_json(f);
  EXPECT_EQ(json.substr(0, 8), "[0,1,2,3");
  EXPECT_EQ(*wire::from_json<SpkiFingerprint>(json), f);
  auto from_string = wire::from_json<SpkiFingerprint>("\"" + std::string(32, 'a') + "\"");
  ASSERT_TRUE(from_string);
  EXPECT_EQ(from_string->bytes[31], 'a');
  for (const char* bad : {R"("abc")", "[1,2,3]", "[]"}) {
    auto got = wire::from_json<SpkiFingerprint>(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text, "SpkiFingerprint must be 32 bytes");
  }
  EXPECT_FALSE(*wire::from_json<std::optional<SpkiFingerprint>>("null"));
  EXPECT_EQ(wire::encode(f)->size(), 32u);
}

}  // namespace
}  // namespace quorvane::protocol

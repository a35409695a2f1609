#include "protocol/encrypted_fields.h"

#include <gtest/gtest.h>

namespace quorvane::protocol::encrypted_fields {
namespace {

using Opt = std::optional<std::string_view>;

TEST(EncryptedFields, HeaderOutcomes) {
  struct Case {
    Opt version, flag;
    EncryptFields kind;
    uint32_t number;
  };
  using E = EncryptFields;
  const Case cases[] = {
      {{}, {}, E::kNotRequested, 0},
      {"2", {}, E::kNotRequested, 0},
      {" +001 ", " TRUE ", E::kRequested, 1},
      {"1", "1", E::kRequested, 1},
      {"1", "tRuE", E::kRequested, 1},
      {"abc", "0", E::kNotRequested, 0},      // the version is not read
      {"abc", "False", E::kNotRequested, 0},
      {{}, "1", E::kMissingVersion, 0},
      {"-1", "1", E::kMalformedVersion, 0},
      {"1.0", "1", E::kMalformedVersion, 0},
      {"", "1", E::kMalformedVersion, 0},
      {"+", "1", E::kMalformedVersion, 0},
      {"-", "1", E::kMalformedVersion, 0},
      {"4294967296", "1", E::kMalformedVersion, 0},
      {"4294967295", "1", E::kUnsupportedVersion, 4294967295u},
      {"2", "1", E::kUnsupportedVersion, 2},
      {"0", "1", E::kUnsupportedVersion, 0},
      // Neither a request nor a refusal: refused, never plaintext.
      {"1", "yes", E::kMalformedFlag, 0},
      {"1", "", E::kMalformedFlag, 0},
      {"1", "11", E::kMalformedFlag, 0},
      {"1", "truee", E::kMalformedFlag, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.flag.value_or("<absent>")) + " / " +
                 std::string(c.version.value_or("<absent>")));
    const auto o = parse_encrypt_fields_headers(c.version, c.flag);
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.version, c.number);
    const bool good = c.kind == E::kNotRequested || c.kind == E::kRequested;
    EXPECT_EQ(o.message().empty(), good) << o.message();
  }
  EXPECT_EQ(parse_encrypt_fields_headers("2", "1").message(),
            "x-encryption-version 2 is not supported (supported: 1)");
}

}  // namespace
}  // namespace quorvane::protocol::encrypted_fields

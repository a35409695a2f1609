#include "attestation/spki.h"

#include <gtest/gtest.h>

#include "attestation/test_support.h"

namespace quorvane::attestation {
namespace {

using testing::unhex;

TEST(SpkiFingerprint, CertificateWalkRefusals) {
  struct Row {
    const char* hex;
    const char* error;
  };
  const Row rows[] = {
      {"", "element header truncated"},
      {"30", "element header truncated"},
      {"300100", "element header truncated"},  // contents of one byte
      {"3080", "indefinite length is not valid DER"},
      {"3085", "length too large"},
      {"308201", "length octets truncated"},
      {"310100", "expected a SEQUENCE"},
      {"310200", "element truncated"},  // lengths before the tag
      {"3100", "expected a SEQUENCE"},
      {"3105", "element truncated"},
      {"30023100", "expected a SEQUENCE"},
      {"30023000", "element header truncated"},  // empty TBSCertificate
      {"3003 3001 a0", "element header truncated"},
      {"300d 300b 020101 0200 0200 0200 0200", "element header truncated"},
      {"300f 300d 020101 0200 0200 0200 0200 0400", "subjectPublicKeyInfo is not a SEQUENCE"},
  };
  for (const auto& row : rows) {
    std::string hex(row.hex);
    std::erase(hex, ' ');
    auto got = from_cert_der(unhex(hex));
    ASSERT_FALSE(got) << row.hex;
    EXPECT_EQ(got.error().text, row.error) << row.hex;
  }
  // The smallest walkable shape: five skipped elements and an empty SPKI.
  auto minimal =
      from_cert_der(unhex("300f300d0201010200020002000200"
                          "3000"));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, of_spki_der(unhex("3000")));
}

TEST(SpkiFingerprint, MatchesTheSubjectKeyExactlyAsEncoded) {
  auto key = testing::TestKey::generate(Curve::kP256);
  auto v3 = testing::cert(testing::spec("node", "node"), key.pkey.get(), key.pkey.get());
  auto parts = der::walk_certificate(v3);
  ASSERT_TRUE(parts);
  const auto fp = *from_cert_der(v3);
  EXPECT_EQ(fp, of_spki_der(parts->spki.whole));
  // Trailing bytes after the certificate change nothing.
  auto trailing = v3;
  trailing.insert(trailing.end(), {1, 2, 3});
  EXPECT_EQ(*from_cert_der(trailing), fp);

  // A version 1 shape (no [0] field) with the same key, and a long-form SPKI
  // length that could have been shorter: the fingerprint is over the bytes
  // as they stand.
  std::vector<uint8_t> spki(parts->spki.whole.begin(), parts->spki.whole.end());
  std::vector<uint8_t> long_spki{0x30, 0x81, static_cast<uint8_t>(spki.size() - 2)};
  long_spki.insert(long_spki.end(), spki.begin() + 2, spki.end());
  auto shape = [](const std::vector<uint8_t>& key_element) {
    std::vector<uint8_t> tbs = unhex(
        "020101"
        "0200"
        "0200"
        "0200"
        "0200");
    tbs.insert(tbs.end(), key_element.begin(), key_element.end());
    std::vector<uint8_t> tbs_el{0x30, 0x81, static_cast<uint8_t>(tbs.size())};
    tbs_el.insert(tbs_el.end(), tbs.begin(), tbs.end());
    std::vector<uint8_t> cert{0x30, 0x81, static_cast<uint8_t>(tbs_el.size())};
    cert.insert(cert.end(), tbs_el.begin(), tbs_el.end());
    return cert;
  };
  EXPECT_EQ(*from_cert_der(shape(spki)), fp);
  EXPECT_EQ(*from_cert_der(shape(long_spki)), of_spki_der(long_spki));
  EXPECT_NE(of_spki_der(long_spki), fp);
}

}  // namespace
}  // namespace quorvane::attestation

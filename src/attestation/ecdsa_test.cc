#include "attestation/ecdsa.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "attestation/test_support.h"
#include "crypto/hash.h"

namespace quorvane::attestation {
namespace {

using testing::TestKey;
using testing::unhex;

// RFC 6979 appendix A.2.5: ECDSA, 256 bits (prime field), SHA-256.
TEST(Rfc6979, P256Sha256Vectors) {
  const auto x = unhex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
  const auto ux = unhex("60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6");
  const auto uy = unhex("7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");
  struct Row {
    const char* message;
    const char* k;
    const char* r;
    const char* s;
  };
  const Row rows[] = {
      {"sample", "A6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60",
       "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
       "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
      {"test", "D16B6AE827F17175E040871A1C7EC3500192C4C92677336EC2537ACAEE0008E0",
       "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
       "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
  };
  auto key = P256PrivateKey::from_scalar(std::span<const uint8_t, 32>(x.data(), 32));
  ASSERT_TRUE(key);
  std::vector<uint8_t> pub{0x04};
  pub.insert(pub.end(), ux.begin(), ux.end());
  pub.insert(pub.end(), uy.begin(), uy.end());
  EXPECT_EQ(key->public_point(), pub);
  for (const auto& row : rows) {
    const auto digest = crypto::sha256(crypto::bytes_of(row.message));
    const auto k = rfc6979_nonce_p256(std::span<const uint8_t, 32>(x.data(), 32), digest);
    EXPECT_EQ(std::vector<uint8_t>(k.begin(), k.end()), unhex(row.k)) << row.message;
    auto rs = key->sign_digest(digest);
    auto want_r = unhex(row.r), want_s = unhex(row.s);
    EXPECT_TRUE(std::equal(want_r.begin(), want_r.end(), rs.begin())) << row.message;
    EXPECT_TRUE(std::equal(want_s.begin(), want_s.end(), rs.begin() + 32)) << row.message;
    // The DER form verifies under the public point with an independent verifier.
    auto der = key->sign_sha256(crypto::bytes_of(row.message));
    auto verifier = EcPublicKey::from_sec1(Curve::kP256, pub);
    ASSERT_TRUE(verifier);
    EXPECT_TRUE(verifier->verify_sha256(crypto::bytes_of(row.message), der));
    EXPECT_EQ(der, key->sign_sha256(crypto::bytes_of(row.message)));
  }
}

TEST(Ecdsa, SignaturesVerifyWithOpenSsl) {
  auto key = P256PrivateKey::generate();
  const auto msg = testing::bytes_of("report signing bytes");
  auto sig = key.sign_sha256(msg);
  EXPECT_LE(sig.size(), 72u);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.pkey()), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()), 1);
  EVP_MD_CTX_free(ctx);
  EXPECT_NE(P256PrivateKey::generate().public_point(), key.public_point());
}

TEST(Ecdsa, PointsAndSignatureEncodings) {
  auto p256 = TestKey::generate(Curve::kP256);
  auto point = p256.public_point();
  ASSERT_EQ(point.size(), 65u);
  std::vector<uint8_t> compressed(point.begin(), point.begin() + 33);
  compressed[0] = (point[64] & 1) ? 0x03 : 0x02;
  auto from_compressed = EcPublicKey::from_sec1(Curve::kP256, compressed);
  ASSERT_TRUE(from_compressed);
  EXPECT_EQ(from_compressed->uncompressed(), point);
  auto off_curve = point;
  off_curve[64] ^= 1;
  struct Row {
    Curve curve;
    std::vector<uint8_t> bytes;
    bool ok;
  };
  const Row rows[] = {
      {Curve::kP256, point, true},
      {Curve::kP256, off_curve, false},
      {Curve::kP256, {0x00}, false},
      {Curve::kP256, {}, false},
      {Curve::kP384, point, false},
      {Curve::kP384, TestKey::generate(Curve::kP384).public_point(), true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(EcPublicKey::from_sec1(row.curve, row.bytes).has_value(), row.ok);
  }
  auto sig = p256.sign(testing::bytes_of("m"));
  EXPECT_TRUE(parse_der_signature(sig));
  auto trailing = sig;
  trailing.push_back(0);
  EXPECT_FALSE(parse_der_signature(trailing));
  EXPECT_FALSE(parse_der_signature(unhex("3006020100020100")) &&
               EcPublicKey::from_sec1(Curve::kP256, point)
                   ->in_range(*parse_der_signature(unhex("3006020100020100"))));
  EXPECT_FALSE(parse_der_signature(unhex("300602017f0201ff")));    // negative s
  EXPECT_FALSE(parse_der_signature(unhex("30070202007f020101")));  // padded r
  EXPECT_FALSE(parse_der_signature(testing::bytes_of("not a signature")));
}

std::vector<uint8_t> pkcs8_of(evp_pkey_st* pkey) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pkey);
  unsigned char* out = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &out);
  std::vector<uint8_t> der(out, out + len);
  OPENSSL_free(out);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return der;
}

TEST(Ecdsa, Pkcs8Loading) {
  auto key = P256PrivateKey::generate();
  auto der = key.to_pkcs8_der();
  auto back = P256PrivateKey::from_pkcs8_der(der);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->public_point(), key.public_point());

  // A PKCS#8 document whose embedded public key belongs to another scalar.
  auto other = P256PrivateKey::generate();
  auto swapped = der;
  auto pos = std::search(swapped.begin(), swapped.end(), key.public_point().begin(),
                         key.public_point().end());
  ASSERT_NE(pos, swapped.end());
  std::copy(other.public_point().begin(), other.public_point().end(), pos);

  auto p384 = TestKey::generate(Curve::kP384);
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  PkeyPtr ed_owner(ed);
  // The bare SEC1 ECPrivateKey without the PKCS#8 wrapper.
  auto sec1 = [&] {
    auto p8 = P256PrivateKey::from_pkcs8_der(der);
    auto info = der::read(der);
    auto rest = info->contents;
    for (int i = 0; i < 2; ++i) rest = rest.subspan(der::read(rest)->whole.size());
    auto octets = der::read(rest);
    return std::vector<uint8_t>(octets->contents.begin(), octets->contents.end());
  }();
  struct Row {
    const char* what;
    std::vector<uint8_t> der;
  };
  const Row rows[] = {
      {"p384", pkcs8_of(p384.pkey.get())},
      {"ed25519", pkcs8_of(ed)},
      {"bare sec1", sec1},
      {"foreign public key", swapped},
      {"empty", {}},
      {"trailing byte",
       [&] {
         auto d = der;
         d.push_back(0);
         return d;
       }()},
  };
  for (const auto& row : rows) EXPECT_FALSE(P256PrivateKey::from_pkcs8_der(row.der)) << row.what;
  // OpenSSL's own PKCS#8 of a P-256 key loads.
  auto openssl_key = TestKey::generate(Curve::kP256);
  auto loaded = P256PrivateKey::from_pkcs8_der(pkcs8_of(openssl_key.pkey.get()));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->public_point(), openssl_key.public_point());
}

}  // namespace
}  // namespace quorvane::attestation

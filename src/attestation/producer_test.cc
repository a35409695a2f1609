#include "attestation/producer.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "attestation/apple_se.h"
#include "attestation/test_support.h"
#include "attestation/x509.h"
#include "base/panic.h"

namespace quorvane::attestation {
namespace {

constexpr const char* kLabel = "QuorVane Self-Provisioned";

std::string common_name(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
  X509_free(x);
  return buf;
}

void write_pem(const std::filesystem::path& path, const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  FILE* f = std::fopen(path.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  X509_free(x);
}

TEST(SelfProvisioned, ChainVerifiesWithTheOpensslCommand) {
  auto bundle = provision_self_signed(kLabel);
  ASSERT_EQ(bundle.chain.size(), 2u);
  const auto dir =
      std::filesystem::temp_directory_path() / ("qv-attest-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  write_pem(dir / "root.pem", bundle.root_der);
  write_pem(dir / "intermediate.pem", bundle.chain[1]);
  write_pem(dir / "leaf.pem", bundle.chain[0]);
  const std::string cmd = "openssl verify -CAfile " + (dir / "root.pem").string() + " -untrusted " +
                          (dir / "intermediate.pem").string() + " " + (dir / "leaf.pem").string() +
                          " > " + (dir / "out.txt").string() + " 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream out(dir / "out.txt");
  std::string text((std::istreambuf_iterator<char>(out)), {});
  std::filesystem::remove_all(dir);
  EXPECT_EQ(rc, 0) << text;
  EXPECT_NE(text.find(": OK"), std::string::npos) << text;
}

TEST(SelfProvisioned, CertificateProfile) {
  auto a = provision_self_signed(kLabel);
  auto b = provision_self_signed(kLabel);
  EXPECT_EQ(common_name(a.root_der), "QuorVane Self-Provisioned Root CA");
  EXPECT_EQ(common_name(a.chain[1]), "QuorVane Self-Provisioned Intermediate");
  EXPECT_EQ(common_name(a.chain[0]), "QuorVane Self-Provisioned device");
  EXPECT_EQ(common_name(b.chain[0]), common_name(a.chain[0]));
  EXPECT_NE(a.device_key_der, b.device_key_der);
  EXPECT_NE(a.root_der, b.root_der);

  auto root = Certificate::parse(a.root_der);
  auto inter = Certificate::parse(a.chain[1]);
  auto leaf = Certificate::parse(a.chain[0]);
  ASSERT_TRUE(root && inter && leaf);
  EXPECT_EQ(root->not_before(), 157766400u);   // 1975-01-01
  EXPECT_EQ(root->not_after(), 67090118400u);  // 4096-01-01
  // UTCTime before 2050, GeneralizedTime after.
  auto tbs = leaf->tbs_der();
  const uint8_t utc_1975[] = {0x17, 0x0d, '7', '5', '0', '1', '0', '1'};
  const uint8_t generalized_4096[] = {0x18, 0x0f, '4', '0', '9', '6', '0', '1', '0', '1'};
  EXPECT_NE(std::search(tbs.begin(), tbs.end(), std::begin(utc_1975), std::end(utc_1975)),
            tbs.end());
  EXPECT_NE(
      std::search(tbs.begin(), tbs.end(), std::begin(generalized_4096), std::end(generalized_4096)),
      tbs.end());
  for (const auto* c : {&*root, &*inter}) {
    auto bc = c->extensions_with(kOidBasicConstraints);
    ASSERT_EQ(bc.size(), 1u);
    EXPECT_TRUE(bc[0]->critical);
    EXPECT_TRUE(enforce_ca_constraints(*c, 1));
    EXPECT_TRUE(c->extensions_with(kOidKeyUsage).empty());
  }
  EXPECT_TRUE(leaf->extensions_with(kOidBasicConstraints).empty());
  EXPECT_EQ(leaf->extensions_with("2.5.29.17").size(), 1u);
  EXPECT_THROW(provision_self_signed("Caf\u00e9"), Panic);
}

TEST(AppleSeProducer, BindsTheSignerToItsLeaf) {
  auto bundle = provision_self_signed(kLabel);
  auto producer = AppleSeProducer::from_bundle(bundle.device_key_der, bundle.chain);
  ASSERT_TRUE(producer) << producer.error().message();
  EXPECT_EQ(producer->device_id(), std::vector<uint8_t>(producer->signer().public_point().begin(),
                                                        producer->signer().public_point().end()));
  EXPECT_EQ(producer->device_id().size(), 65u);
  EXPECT_EQ(producer->device_id()[0], 0x04);
  const auto msg = testing::bytes_of("signing bytes");
  auto s1 = producer->signer().sign(msg);
  EXPECT_EQ(*s1, *producer->signer().sign(msg));
  EXPECT_TRUE(EcPublicKey::from_sec1(Curve::kP256, producer->device_id())->verify_sha256(msg, *s1));

  auto other = provision_self_signed(kLabel);
  auto signer = [&] {
    return std::make_unique<SoftwareSigner>(*SoftwareSigner::from_pkcs8_der(bundle.device_key_der));
  };
  // A leaf certifying the same point in compressed form.
  auto device = P256PrivateKey::from_pkcs8_der(bundle.device_key_der);
  EVP_PKEY_set_utf8_string_param(device->pkey(), "point-format", "compressed");
  auto compressed_leaf = testing::cert(testing::spec("d", "d"), device->pkey(), device->pkey());
  struct Row {
    const char* name;
    std::vector<std::vector<uint8_t>> chain;
    std::string error;
  };
  const Row rows[] = {
      {"empty", {}, "attestation report malformed: empty attestation chain"},
      {"not a certificate",
       {{1, 2, 3}},
       "attestation report malformed: certificate is not valid X.509 DER"},
      {"another key's leaf",
       {other.chain[0]},
       "attestation cert chain is broken: signer public key does not match the leaf cert it "
       "presents"},
      {"compressed leaf",
       {compressed_leaf},
       "attestation cert chain is broken: signer public key does not match the leaf cert it "
       "presents"},
      {"leaf then garbage", {bundle.chain[0], {9, 9}}, ""},
  };
  for (const auto& row : rows) {
    auto got = AppleSeProducer::from_signer(signer(), row.chain);
    if (row.error.empty()) {
      EXPECT_TRUE(got) << row.name;
    } else {
      ASSERT_FALSE(got) << row.name;
      EXPECT_EQ(got.error().message(), row.error) << row.name;
    }
  }
  EXPECT_EQ(SoftwareSigner::from_pkcs8_der(bundle.root_der).error().message(),
            "attestation report malformed: device signing key is not PKCS#8 P-256");
}

TEST(AppleSeProducer, ReportsVerifySelfSignedUntilTheRootIsPinned) {
  auto bundle = provision_self_signed(kLabel);
  auto producer = *AppleSeProducer::from_bundle(bundle.device_key_der, bundle.chain);
  const SignedAttestation env = testing::self_provisioned_envelope(producer);

  AppleSeVerifierBuilder unpinned;
  unpinned.bless_binary("b");
  auto self = std::move(unpinned).build()->verify(env);
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(self->trust_level, TrustLevel::kSelfSigned);

  AppleSeVerifierBuilder pinned;
  pinned.bless_binary("b");
  auto hw = (*std::move(pinned).trust_root_der(bundle.root_der)).build()->verify(env);
  ASSERT_TRUE(hw) << hw.error().message();
  EXPECT_EQ(hw->trust_level, TrustLevel::kHardware);
}

}  // namespace
}  // namespace quorvane::attestation

#include "attestation/apple_se.h"

#include <gtest/gtest.h>

#include <functional>

#include "attestation/producer.h"
#include "attestation/test_support.h"
#include "wire/wire.h"

namespace quorvane::attestation {
namespace {

using protocol::AttestationRoot;
using testing::spec;

constexpr uint64_t kNow = 1800000000;

// A local authority: root -> intermediate -> device, all P-256, built with
// OpenSSL through cert_builder.
struct Authority {
  P256PrivateKey root = P256PrivateKey::generate();
  P256PrivateKey inter = P256PrivateKey::generate();
  P256PrivateKey device = P256PrivateKey::generate();
  CertSpec root_spec = ca_params("Test Root CA");
  CertSpec inter_spec = [] {
    auto s = ca_params("Test Intermediate");
    s.issuer.common_name = "Test Root CA";
    return s;
  }();
  CertSpec leaf_spec = spec("Test device", "Test Intermediate");

  std::vector<uint8_t> root_der() const {
    return testing::cert(root_spec, root.pkey(), root.pkey());
  }
  std::vector<uint8_t> inter_der() const {
    return testing::cert(inter_spec, inter.pkey(), root.pkey());
  }
  std::vector<uint8_t> leaf_der() const {
    return testing::cert(leaf_spec, device.pkey(), inter.pkey());
  }
};

struct Case {
  Authority ca;
  AttestationDoc doc;
  std::string envelope_hash = "build-1";
  AttestationRoot root = AttestationRoot::kAppleSe;
  bool trust_root = true;
  std::set<std::string> blessed = {"build-1"};
  FreshnessOptions fresh{false, 300, [] { return kNow; }};
  bool issue_nonce = false;
  // Applied to the finished envelope (after signing).
  std::function<void(Case&, SignedAttestation&)> after;
  // Rebuild the chain from the (mutated) specs before signing.
  bool rebuild_chain = true;
};

Case valid_case() {
  Case c;
  c.doc.report.device_id = c.ca.device.public_point();
  c.doc.report.binary_hash = "build-1";
  c.doc.report.tls_spki_sha256.bytes.fill(7);
  c.doc.report.measurement = {true, true, true,
                              protocol::ChipFamily{protocol::ChipApple{
                                  protocol::ChipGeneration::kM3, protocol::ChipVariant::kMax}}};
  c.doc.report.challenge_nonce = {1, 2, 3};
  c.doc.report.issued_at_unix = kNow - 10;
  return c;
}

VerifyResult run(Case& c) {
  AppleSeVerifierBuilder b;
  if (c.trust_root) b = *std::move(b).trust_root_der(c.ca.root_der());
  for (const auto& h : c.blessed) b.bless_binary(h);
  b.freshness(c.fresh);
  auto verifier = std::move(b).build();
  if (c.issue_nonce) {
    auto n = verifier->challenges().issue();
    c.doc.report.challenge_nonce.assign(n.begin(), n.end());
  }
  if (c.rebuild_chain) c.doc.chain = {{c.ca.leaf_der()}, {c.ca.inter_der()}};
  SignedAttestation env{c.root, c.envelope_hash, c.doc.to_bytes(), {}};
  env.signature = c.ca.device.sign_sha256(c.doc.report_signing_bytes());
  if (c.after) c.after(c, env);
  return verifier->verify(env);
}

struct Row {
  const char* name;
  std::function<void(Case&)> mutate;
  // Either the error message or, when empty, the expected trust level.
  std::string error;
  TrustLevel level = TrustLevel::kHardware;
};

TEST(AppleSeVerifier, EachStepRefusesInOrder) {
  const auto pad_to = [](size_t total) {
    return [total](Case&, SignedAttestation& env) {
      env.report.resize(total, ' ');  // white space after the document
    };
  };
  std::vector<Row> rows = {
      {"accepted", [](Case&) {}, "", TrustLevel::kHardware},
      {"root", [](Case& c) { c.root = AttestationRoot::kIntelTdx; },
       "attestation report malformed: attestation is for root IntelTdx, not AppleSe"},
      {"size cap is inclusive", [&](Case& c) { c.after = pad_to(262144); }, "",
       TrustLevel::kHardware},
      {"size", [&](Case& c) { c.after = pad_to(262145); },
       "attestation report malformed: report is 262145 bytes, over the 262144-byte cap"},
      {"parse",
       [](Case& c) {
         c.after = [](Case&, SignedAttestation& env) {
           env.report = testing::bytes_of(R"({"report":{}})");
         };
       },
       "attestation report malformed: attestation doc: missing field `device_id` at line 1 "
       "column 12"},
      {"binary hash case", [](Case& c) { c.envelope_hash = "BUILD-1"; },
       "attestation report malformed: report binary_hash disagrees with attestation binary_hash"},
      {"device id",
       [](Case& c) {
         c.doc.report.device_id = {4, 1, 2};
       },
       "attestation report malformed: device_id is not a P-256 point"},
      {"signature not der",
       [](Case& c) { c.after = [](Case&, SignedAttestation& env) {
                       env.signature = {1, 2, 3};
                     }; },
       "signature failed to verify against the AppleSe root"},
      {"signature over received text",
       [](Case& c) {
         c.after = [](Case& cc, SignedAttestation& env) {
           env.report = testing::bytes_of(wire::to_json(cc.doc, true));
           env.signature = cc.ca.device.sign_sha256(env.report);
         };
       },
       "signature failed to verify against the AppleSe root"},
      {"empty chain",
       [](Case& c) {
         c.rebuild_chain = false;
         c.doc.chain.clear();
       },
       "attestation cert chain is broken: empty chain"},
      {"nine certificates",
       [](Case& c) {
         c.rebuild_chain = false;
         c.doc.chain.assign(9, ArrayBytes{c.ca.leaf_der()});
       },
       "attestation cert chain is broken: chain length 9 exceeds max 8"},
      {"certificate not der",
       [](Case& c) {
         c.rebuild_chain = false;
         c.doc.chain = {{c.ca.leaf_der()}, {{0x30, 0x03, 1, 2, 3}}};
       },
       "attestation report malformed: certificate is not valid X.509 DER"},
      {"compressed device id",
       [](Case& c) {
         auto p = c.ca.device.public_point();
         std::vector<uint8_t> compressed(p.begin(), p.begin() + 33);
         compressed[0] = (p[64] & 1) ? 3 : 2;
         c.doc.report.device_id = compressed;
       },
       "attestation cert chain is broken: leaf cert subject key is not the report device id"},
      {"not before 60 s ahead", [](Case& c) { c.ca.inter_spec.not_before = kNow + 60; }, "",
       TrustLevel::kHardware},
      {"not before 61 s ahead", [](Case& c) { c.ca.inter_spec.not_before = kNow + 61; },
       "cert 1 is outside its validity window: now 1800000000s not in [1800000061s, "
       "67090118400s] (±60s skew)"},
      {"expired leaf", [](Case& c) { c.ca.leaf_spec.not_after = kNow - 61; },
       "cert 0 is outside its validity window: now 1800000000s not in [157766400s, 1799999939s] "
       "(±60s skew)"},
      {"intermediate without basicConstraints", [](Case& c) { c.ca.inter_spec.extensions.clear(); },
       "attestation cert chain is broken: issuer cert 1 is not a CA (basicConstraints absent ⇒ "
       "cA=FALSE)"},
      {"intermediate cA false",
       [](Case& c) {
         c.ca.inter_spec.extensions = {basic_constraints_ext(false, std::nullopt, true)};
       },
       "attestation cert chain is broken: issuer cert 1 is not a CA (basicConstraints cA=FALSE)"},
      {"two basicConstraints",
       [](Case& c) {
         c.ca.inter_spec.extensions.push_back(basic_constraints_ext(true, std::nullopt, true));
       },
       "attestation report malformed: cert 1 basicConstraints does not decode"},
      {"keyUsage digitalSignature only",
       [](Case& c) { c.ca.inter_spec.extensions.push_back(key_usage_ext({0})); },
       "attestation cert chain is broken: issuer cert 1 keyUsage does not permit keyCertSign"},
      {"keyUsage with keyCertSign",
       [](Case& c) {
         c.ca.inter_spec.extensions.push_back(key_usage_ext({0, 5}));
       },
       "", TrustLevel::kHardware},
      {"pathLen 0 at index 1",
       [](Case& c) { c.ca.inter_spec.extensions = {basic_constraints_ext(true, 0, true)}; }, "",
       TrustLevel::kHardware},
      {"link signed by another key",
       [](Case& c) {
         c.rebuild_chain = false;
         auto stranger = P256PrivateKey::generate();
         c.doc.chain = {{testing::cert(c.ca.leaf_spec, c.ca.device.pkey(), stranger.pkey())},
                        {c.ca.inter_der()}};
       },
       "attestation cert chain is broken: certificate signature"},
      {"names differ in string type",
       [](Case& c) { c.ca.leaf_spec.issuer.type = NameSpec::Type::kPrintable; },
       "attestation cert chain is broken: link 0: issuer DN does not match next subject DN"},
      {"unanchored chain ignores the measurement",
       [](Case& c) {
         c.trust_root = false;
         c.doc.report.measurement = {false, false, false, std::nullopt};
       },
       "", TrustLevel::kSelfSigned},
      {"garbled last signature is merely unanchored",
       [](Case& c) {
         c.rebuild_chain = false;
         c.doc.chain = {{c.ca.leaf_der()}, {testing::with_garbled_signature(c.ca.inter_der())}};
       },
       "", TrustLevel::kSelfSigned},
      {"sip", [](Case& c) { c.doc.report.measurement.sip = false; },
       "platform measurement failed: SIP disabled"},
      {"secure boot",
       [](Case& c) {
         c.doc.report.measurement.secure_boot = false;
         c.doc.report.measurement.ssv = false;
       },
       "platform measurement failed: Secure Boot disabled"},
      {"ssv", [](Case& c) { c.doc.report.measurement.ssv = false; },
       "platform measurement failed: Signed System Volume not sealed"},
      {"unblessed", [](Case& c) { c.blessed = {"build-2"}; },
       "binary hash build-1 is not in the blessed set"},
      {"empty blessed set", [](Case& c) { c.blessed.clear(); },
       "binary hash build-1 is not in the blessed set"},
      {"long unblessed hash is elided",
       [](Case& c) { c.envelope_hash = c.doc.report.binary_hash = std::string(70, 'x'); },
       "binary hash " + std::string(64, 'x') + "… (70 bytes) is not in the blessed set"},
      {"not enforced: old report, empty nonce",
       [](Case& c) {
         c.doc.report.issued_at_unix = 1;
         c.doc.report.challenge_nonce.clear();
       },
       "", TrustLevel::kHardware},
  };
  for (const Row& row : testing::enforced_freshness_rows<Row, Case>(kNow)) rows.push_back(row);
  testing::check_rows(rows, valid_case, run, [](const Case& c, const VerifiedAttestation& got) {
    EXPECT_EQ(got.binary_hash, c.doc.report.binary_hash);
    EXPECT_EQ(got.device_id->bytes, c.doc.report.device_id);
    EXPECT_EQ(got.attested_spki, c.doc.report.tls_spki_sha256);
    EXPECT_EQ(got.attested_at_secs, c.doc.report.issued_at_unix);
  });
}

TEST(AppleSeVerifier, LongerChainsAndSingleLeaves) {
  // leaf <- i1 <- i2 (pathLen 0) <- root: i2 sits at index 2 above one
  // intermediate.
  Authority ca;
  auto i2 = P256PrivateKey::generate();
  CertSpec i2_spec = ca_params("I2");
  i2_spec.issuer.common_name = "Test Root CA";
  i2_spec.extensions = {basic_constraints_ext(true, 0, true)};
  ca.inter_spec.issuer.common_name = "I2";
  Case c = valid_case();
  c.ca = std::move(ca);
  c.doc.report.device_id = c.ca.device.public_point();
  c.rebuild_chain = false;
  c.doc.chain = {{c.ca.leaf_der()},
                 {testing::cert(c.ca.inter_spec, c.ca.inter.pkey(), i2.pkey())},
                 {testing::cert(i2_spec, i2.pkey(), c.ca.root.pkey())}};
  auto got = run(c);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "attestation cert chain is broken: issuer cert 2 pathLenConstraint 0 exceeded: 1 "
            "intermediate(s) sit below it toward the leaf");

  // A single leaf issued directly by a trusted root: no CA test at all.
  Case single = valid_case();
  single.rebuild_chain = false;
  single.ca.leaf_spec.issuer.common_name = "Test Root CA";
  single.doc.chain = {
      {testing::cert(single.ca.leaf_spec, single.ca.device.pkey(), single.ca.root.pkey())}};
  auto one = run(single);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->trust_level, TrustLevel::kHardware);

  // A chain that ends with the self-signed root itself is anchored by it.
  Case with_root = valid_case();
  with_root.rebuild_chain = false;
  with_root.doc.chain = {
      {with_root.ca.leaf_der()}, {with_root.ca.inter_der()}, {with_root.ca.root_der()}};
  auto anchored = run(with_root);
  ASSERT_TRUE(anchored) << anchored.error().message();
  EXPECT_EQ(anchored->trust_level, TrustLevel::kHardware);
}

TEST(AppleSeVerifier, DocumentReadingAndSigningBytes) {
  Case c = valid_case();
  c.doc.chain = {{c.ca.leaf_der()}};
  c.doc.report.binary_hash = "q\"\t\x01/é";
  const auto signing = c.doc.report_signing_bytes();
  const std::string text(signing.begin(), signing.end());
  EXPECT_NE(text.find(R"("binary_hash":"q\"\t\u0001/é")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("chip_family":{"apple":{"generation":"m3","variant":"max"}})"),
            std::string::npos);
  EXPECT_EQ(text.find(' '), std::string::npos);
  // Reordered keys, unknown keys and byte strings as JSON strings read to
  // the same report and the same signing bytes.
  std::string reordered = R"({"chain":[],"x":{"y":1},"report":{"issued_at_unix":5,)"
                          R"("challenge_nonce":"ab","measurement":{"ssv":true,"sip":true,)"
                          R"("secure_boot":false,"extra":null},"tls_spki_sha256":)" +
                          wire::to_json(c.doc.report.tls_spki_sha256) +
                          R"(,"binary_hash":"h","device_id":[4,5]}})";
  auto doc = wire::from_json<AttestationDoc>(reordered);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->report.challenge_nonce, (std::vector<uint8_t>{'a', 'b'}));
  EXPECT_FALSE(doc->report.measurement.chip_family);
  const auto sb = doc->report_signing_bytes();
  EXPECT_NE(std::string(sb.begin(), sb.end()).find(R"("challenge_nonce":[97,98],)"),
            std::string::npos);
  // A certificate inside "chain" must be an array of integers.
  EXPECT_FALSE(wire::from_json<AttestationDoc>(
      std::string(reordered).replace(reordered.find("\"chain\":[]"), 10, "\"chain\":[\"ab\"]")));
  // The array form needs every element, chip_family included.
  EXPECT_FALSE(wire::from_json<Measurement>("[true,true,true]"));
  EXPECT_TRUE(wire::from_json<Measurement>("[true,true,true,null]"));
}

TEST(AppleSeVerifier, ChallengeNonceWithoutVerification) {
  Case c = valid_case();
  c.doc.chain = {};
  SignedAttestation env{AttestationRoot::kAppleSe, "x", c.doc.to_bytes(), {1}};
  EXPECT_EQ(report_challenge_nonce(env), (std::vector<uint8_t>{1, 2, 3}));
  env.root = AttestationRoot::kNvidiaCc;
  EXPECT_FALSE(report_challenge_nonce(env));
  env.root = AttestationRoot::kAppleSe;
  env.report = testing::bytes_of("{}");
  EXPECT_FALSE(report_challenge_nonce(env));
}

TEST(AppleSeVerifier, BuilderAndBlessedSet) {
  AppleSeVerifierBuilder b;
  auto bad = std::move(b).trust_root_der(testing::bytes_of("nope"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "attestation report malformed: certificate is not valid X.509 DER");
  auto p384 = testing::TestKey::generate(Curve::kP384);
  AppleSeVerifierBuilder b2;
  auto wrong_curve =
      std::move(b2).trust_root_der(testing::cert(ca_params("R"), p384.pkey.get(), p384.pkey.get()));
  ASSERT_FALSE(wrong_curve);
  EXPECT_EQ(wrong_curve.error().text, "subject key is not a P-256 point");

  AppleSeVerifierBuilder b3;
  b3.bless_binary("b").bless_binary("a").bless_binary("a");
  auto v = std::move(b3).build();
  EXPECT_EQ(v->blessed_snapshot(), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(v->is_blessed("a"));
  EXPECT_FALSE(v->is_blessed("A"));
  v->replace_blessed({"c"});
  EXPECT_FALSE(v->is_blessed("a"));
  EXPECT_TRUE(v->is_blessed("c"));
}

}  // namespace
}  // namespace quorvane::attestation

#include "attestation/intel_tdx.h"

#include <gtest/gtest.h>

#include <functional>

#include "attestation/test_support.h"
#include "crypto/ed25519.h"
#include "wire/wire.h"

namespace quorvane::attestation {
namespace {

using testing::pub;
using testing::seed;
using testing::sign;

struct Case {
  crypto::Ed25519Seed quote = seed(1);
  IntelTdxReport report;
  std::string envelope_hash = "build-1";
  AttestationRoot root = AttestationRoot::kIntelTdx;
  std::set<std::vector<uint8_t>> keys;
  std::set<std::string> pinned;
  std::set<std::string> blessed = {"build-1"};
  std::function<void(Case&, SignedAttestation&)> after;
};

Case valid_case() {
  Case c;
  c.report.host = {HostTeeKind::kTdx, "mrtd-1", {1, 2, 3}};
  c.report.binary_hash = "build-1";
  c.report.tls_spki_sha256.bytes.fill(3);
  c.report.quote_signing_key = pub(c.quote);
  return c;
}

VerifyResult run(Case& c) {
  IntelTdxVerifierBuilder b;
  for (const auto& k : c.keys) b.trust_quote_key(k);
  for (const auto& m : c.pinned) b.pin_measurement(m);
  for (const auto& h : c.blessed) b.bless_binary(h);
  auto v = std::move(b).build();
  SignedAttestation env{c.root, c.envelope_hash, testing::bytes_of(wire::to_json(c.report)),
                        sign(c.quote, c.report.signing_bytes())};
  if (c.after) c.after(c, env);
  return v->verify(env);
}

TEST(IntelTdxVerifier, EachStepRefusesInOrder) {
  struct Row {
    const char* name;
    std::function<void(Case&)> mutate;
    std::string error;
    TrustLevel level = TrustLevel::kSelfSigned;
  };
  const Row rows[] = {
      {"accepted without trusted keys is only self-signed", [](Case&) {}, ""},
      {"root", [](Case& c) { c.root = AttestationRoot::kNvidiaCc; },
       "attestation report malformed: attestation is for root NvidiaCc, not IntelTdx"},
      {"size cap is inclusive",
       [](Case& c) {
         c.after = [](Case&, SignedAttestation& e) { e.report.resize(262144, '\n'); };
       },
       ""},
      {"size",
       [](Case& c) {
         c.after = [](Case&, SignedAttestation& e) { e.report.resize(262145, '\n'); };
       },
       "attestation report malformed: report is 262145 bytes, over the 262144-byte cap"},
      {"parse",
       [](Case& c) { c.after = [](Case&, SignedAttestation& e) {
                       e.report = {'[', ']'};
                     }; },
       "attestation report malformed: intel-tdx report: invalid length 0, expected struct "
       "IntelTdxReport with 4 elements at line 1 column 2"},
      {"binary hash case", [](Case& c) { c.envelope_hash = "BUILD-1"; },
       "attestation report malformed: report binary_hash disagrees with attestation binary_hash"},
      {"quote key length", [](Case& c) { c.report.quote_signing_key.pop_back(); },
       "attestation report malformed: quote signing key is not 32 bytes"},
      {"signature length",
       [](Case& c) { c.after = [](Case&, SignedAttestation& e) { e.signature.resize(63); }; },
       "attestation report malformed: quote signature is not 64 bytes"},
      {"signature over received text",
       [](Case& c) {
         c.after = [](Case& cc, SignedAttestation& e) {
           e.report = testing::bytes_of(wire::to_json(cc.report, true));
           e.signature = sign(cc.quote, e.report);
         };
       },
       "signature failed to verify against the IntelTdx root"},
      {"sev-snp host", [](Case& c) { c.report.host.kind = HostTeeKind::kSevSnp; },
       "platform measurement failed: intel-tdx root requires a TDX host quote"},
      {"blank measurement", [](Case& c) { c.report.host.measurement = "   "; },
       "platform measurement failed: TDX launch measurement is empty"},
      {"pinned exact",
       [](Case& c) {
         c.pinned = {"abc"};
         c.report.host.measurement = "abc";
       },
       ""},
      {"pinned compares untrimmed",
       [](Case& c) {
         c.pinned = {"abc"};
         c.report.host.measurement = " abc";
       },
       "platform measurement failed: TDX launch measurement is not pinned-good:  abc"},
      {"untrusted quote key", [](Case& c) { c.keys = {pub(seed(2))}; },
       "attestation cert chain does not terminate at a trusted root"},
      {"trusted quote key", [](Case& c) { c.keys = {pub(c.quote)}; }, "", TrustLevel::kHardware},
      {"unblessed", [](Case& c) { c.blessed.clear(); },
       "binary hash build-1 is not in the blessed set"},
  };
  testing::check_rows(rows, valid_case, run, [](const Case& c, const VerifiedAttestation& got) {
    EXPECT_EQ(got.attested_at_secs, 0u);
    EXPECT_FALSE(got.device_id);
    EXPECT_EQ(got.attested_spki, c.report.tls_spki_sha256);
  });
}

TEST(IntelTdxReport, SigningBytesShape) {
  Case c = valid_case();
  const auto sb = c.report.signing_bytes();
  const std::string text(sb.begin(), sb.end());
  EXPECT_EQ(text.substr(0, 68),
            R"({"host":{"kind":"tdx","measurement":"mrtd-1","report_data":[1,2,3]},)");
  EXPECT_NE(text.find(R"(,"quote_signing_key":[)"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::attestation

#include "attestation/nvidia_cc.h"

#include <gtest/gtest.h>

#include <functional>

#include "attestation/test_support.h"
#include "crypto/ed25519.h"
#include "wire/wire.h"

namespace quorvane::attestation {
namespace {

using crypto::Ed25519Seed;
using testing::link;
using testing::pub;
using testing::seed;
using testing::sign;

constexpr uint64_t kNow = 1800000000;

struct Case {
  Ed25519Seed device = seed(1), inter = seed(2), root = seed(3);
  NvidiaCcDoc doc;
  std::string envelope_hash = "build-1";
  AttestationRoot root_tag = AttestationRoot::kNvidiaCc;
  std::vector<std::vector<uint8_t>> roots;
  std::set<GpuMeasurements> pinned;
  std::set<std::string> blessed = {"build-1"};
  FreshnessOptions fresh{false, 300, [] { return kNow; }};
  bool issue_nonce = false;
  std::function<void(Case&, SignedAttestation&)> after;
};

Case valid_case() {
  Case c;
  c.roots = {pub(c.root)};
  auto& r = c.doc.report;
  r.gpu = {pub(c.device), true, GpuArch::kBlackwell, {"fw-1", "vbios-1"}};
  r.host = {HostTeeKind::kSevSnp, "snp-measure", pub(c.device)};
  r.binary_hash = "build-1";
  r.tls_spki_sha256.bytes.fill(5);
  r.challenge_nonce = {9};
  r.issued_at_unix = kNow - 5;
  c.doc.chain = {link(c.device, c.inter, false), link(c.inter, c.root, true)};
  return c;
}

VerifyResult run(Case& c) {
  NvidiaCcVerifierBuilder b;
  for (const auto& k : c.roots) b = *std::move(b).trust_root_bytes(k);
  for (const auto& m : c.pinned) b.pin_measurement(m);
  for (const auto& h : c.blessed) b.bless_binary(h);
  b.freshness(c.fresh);
  auto v = std::move(b).build();
  if (c.issue_nonce) {
    auto n = v->challenges().issue();
    c.doc.report.challenge_nonce.assign(n.begin(), n.end());
  }
  SignedAttestation env = testing::nvidia_envelope(c.doc, c.device, c.root_tag, c.envelope_hash);
  if (c.after) c.after(c, env);
  return v->verify(env);
}

std::string long_text(char ch) { return std::string(70, ch); }

TEST(NvidiaCcVerifier, EachStepRefusesInOrder) {
  struct Row {
    const char* name;
    std::function<void(Case&)> mutate;
    std::string error;  // empty: accepted
    TrustLevel level = TrustLevel::kHardware;
  };
  const auto two_members = [](Case& c) {
    c.doc.report.nvlink_domain =
        NvLinkDomainAttestation{{{pub(c.device)}, {pub(seed(8))}}, "switch-1"};
  };
  std::vector<Row> rows = {
      {"accepted", [](Case&) {}, ""},
      {"root", [](Case& c) { c.root_tag = AttestationRoot::kIntelTdx; },
       "attestation report malformed: attestation is for root IntelTdx, not NvidiaCc"},
      {"size cap is inclusive",
       [](Case& c) { c.after = [](Case&, SignedAttestation& e) { e.report.resize(262144, ' '); }; },
       ""},
      {"size",
       [](Case& c) { c.after = [](Case&, SignedAttestation& e) { e.report.resize(262145, ' '); }; },
       "attestation report malformed: report is 262145 bytes, over the 262144-byte cap"},
      {"parse",
       [](Case& c) {
         c.after = [](Case&, SignedAttestation& e) {
           const std::string t = R"({"chain":[]})";
           e.report.assign(t.begin(), t.end());
         };
       },
       "attestation report malformed: nvidia-cc doc: missing field `report` at line 1 column 12"},
      {"binary hash case", [](Case& c) { c.envelope_hash = "Build-1"; },
       "attestation report malformed: report binary_hash disagrees with attestation binary_hash"},
      {"device id length", [](Case& c) { c.doc.report.gpu.device_id.resize(31); },
       "attestation report malformed: gpu device key is not 32 bytes"},
      {"device id small order",
       [](Case& c) {
         c.doc.report.gpu.device_id.assign(32, 0);
         c.doc.report.gpu.device_id[0] = 1;
       },
       "attestation report malformed: gpu device is a small-order ed25519 key"},
      {"signature length",
       [](Case& c) { c.after = [](Case&, SignedAttestation& e) { e.signature.resize(63); }; },
       "attestation report malformed: gpu device signature is not 64 bytes"},
      {"signature over received text",
       [](Case& c) {
         c.after = [](Case& cc, SignedAttestation& e) {
           const std::string t = wire::to_json(cc.doc, true);
           e.report.assign(t.begin(), t.end());
           e.signature = sign(cc.device, e.report);
         };
       },
       "signature failed to verify against the NvidiaCc root"},
      {"cc mode", [](Case& c) { c.doc.report.gpu.cc_mode = false; },
       "NVIDIA GPU is not in confidential-compute mode (§11): GPU confidential-compute mode flag "
       "is not set"},
      {"host binding", [](Case& c) { c.doc.report.host.report_data.push_back(0); },
       "platform measurement failed: host TEE report_data does not bind the GPU device id"},
      {"pinned measurement",
       [](Case& c) {
         c.pinned = {{"fw-1", "other"}};
         c.doc.report.gpu.measurements = {long_text('f'), long_text('v')};
       },
       "platform measurement failed: GPU firmware/VBIOS measurement is not pinned-good: " +
           std::string(64, 'f') + "… (70 bytes)/" + std::string(64, 'v') + "… (70 bytes)"},
      {"pinned measurement matches",
       [](Case& c) {
         c.pinned = {{"fw-1", "vbios-1"}};
       },
       ""},
      {"hopper domain",
       [&](Case& c) {
         two_members(c);
         c.doc.report.gpu.arch = GpuArch::kHopper;
       },
       "NVLink/NVSwitch domain attestation invalid (§11): Hopper NVLink is not encrypted — a "
       "Hopper GPU cannot attest as a multi-GPU domain; it must attest individually"},
      {"hopper without domain", [](Case& c) { c.doc.report.gpu.arch = GpuArch::kHopper; }, ""},
      {"nine members",
       [&](Case& c) {
         two_members(c);
         auto& ids = c.doc.report.nvlink_domain->member_device_ids;
         while (ids.size() < 9) ids.push_back(ids[0]);
       },
       "NVLink/NVSwitch domain attestation invalid (§11): NVLink domain attests more members than "
       "the largest real domain (NVL8)"},
      {"one distinct member",
       [&](Case& c) {
         two_members(c);
         c.doc.report.nvlink_domain->member_device_ids.assign(8, ArrayBytes{pub(c.device)});
       },
       "NVLink/NVSwitch domain attestation invalid (§11): a multi-GPU NVLink domain must attest "
       "at least two distinct member GPUs"},
      {"attesting gpu absent",
       [&](Case& c) {
         two_members(c);
         c.doc.report.nvlink_domain->member_device_ids[0] = ArrayBytes{pub(seed(9))};
       },
       "NVLink/NVSwitch domain attestation invalid (§11): attesting GPU is not in the NVLink "
       "domain's attested member set"},
      {"blank switch measurement",
       [&](Case& c) {
         two_members(c);
         c.doc.report.nvlink_domain->switch_measurement = " \t ";
       },
       "NVLink/NVSwitch domain attestation invalid (§11): NVLink/NVSwitch measurement is missing"},
      {"domain accepted", two_members, ""},
      {"empty chain", [](Case& c) { c.doc.chain.clear(); },
       "attestation cert chain is broken: empty chain"},
      {"nine links",
       [](Case& c) {
         while (c.doc.chain.size() < 9) c.doc.chain.push_back(c.doc.chain.back());
       },
       "attestation cert chain is broken: chain length 9 exceeds max 8"},
      {"leaf subject", [](Case& c) { c.doc.chain[0] = link(seed(7), c.inter, false); },
       "attestation cert chain is broken: leaf cert subject is not the report device id"},
      {"issuer key length", [](Case& c) { c.doc.chain[1].issuer.resize(31); },
       "attestation report malformed: issuer key is not 32 bytes"},
      {"link signature length", [](Case& c) { c.doc.chain[1].signature.resize(65); },
       "attestation report malformed: cert signature is not 64 bytes"},
      {"link signature", [](Case& c) { c.doc.chain[1].subject_is_ca = false; },
       "attestation cert chain is broken: cert link 1 signature"},
      {"links disconnected", [](Case& c) { c.doc.chain[0] = link(c.device, seed(6), false); },
       "attestation cert chain is broken: chain link mismatch"},
      {"signature before connection",
       [](Case& c) {
         c.doc.chain = {link(c.device, seed(6), false), link(c.inter, c.root, true),
                        link(c.root, seed(4), true)};
         c.doc.chain[2].signature[0] ^= 1;
       },
       "attestation cert chain is broken: cert link 2 signature"},
      {"intermediate not a CA", [](Case& c) { c.doc.chain[1] = link(c.inter, c.root, false); },
       "attestation cert chain is broken: cert link 1 issues further certs but was not certified "
       "as a CA"},
      {"untrusted root", [](Case& c) { c.roots = {pub(seed(4))}; },
       "attestation cert chain does not terminate at a trusted root"},
      {"single link from a root, leaf flag ignored",
       [](Case& c) { c.doc.chain = {link(c.device, c.root, true)}; }, ""},
      {"no trusted root: chain unexamined",
       [](Case& c) {
         c.roots.clear();
         c.doc.chain.assign(20, CertLink{});
       },
       "", TrustLevel::kSelfSigned},
      {"unblessed", [](Case& c) { c.blessed.clear(); },
       "binary hash build-1 is not in the blessed set"},
  };
  for (const Row& row : testing::enforced_freshness_rows<Row, Case>(kNow)) rows.push_back(row);
  testing::check_rows(rows, valid_case, run, [](const Case& c, const VerifiedAttestation& got) {
    EXPECT_EQ(got.attested_at_secs, c.doc.report.issued_at_unix);
    if (got.trust_level == TrustLevel::kHardware) {
      EXPECT_EQ(got.device_id->bytes, c.doc.report.gpu.device_id);
      EXPECT_EQ(got.attested_spki, c.doc.report.tls_spki_sha256);
    } else {
      EXPECT_FALSE(got.device_id);
      EXPECT_FALSE(got.attested_spki);
    }
  });
}

TEST(NvidiaCcVerifier, RootKeysAndSmallOrderRoots) {
  NvidiaCcVerifierBuilder b;
  std::vector<uint8_t> not_a_point(32, 0);
  not_a_point[0] = 2;
  auto bad = std::move(b).trust_root_bytes(not_a_point);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "NVIDIA root key invalid");
  // A small-order root is accepted here but can never end a chain.
  std::vector<uint8_t> identity(32, 0);
  identity[0] = 1;
  Case c = valid_case();
  c.roots = {identity};
  c.doc.chain.back().issuer = identity;
  auto got = run(c);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "issuer is a small-order ed25519 key");
}

TEST(NvidiaCcReport, ReadingRulesAndSigningBytes) {
  Case c = valid_case();
  auto& r = c.doc.report;
  r.binary_hash = "q\"\\\t\x01/é\x7f";
  const auto sb = signing_bytes(r);
  const std::string text(sb.begin(), sb.end());
  EXPECT_NE(text.find("\"binary_hash\":\"q\\\"\\\\\\t\\u0001/é\x7f\""), std::string::npos) << text;
  EXPECT_NE(text.find(R"("nvlink_domain":null,)"), std::string::npos);
  EXPECT_EQ(text.substr(0, 21), R"({"gpu":{"device_id":[)");

  // The same report with byte strings as JSON strings, unknown keys, another
  // member order and the domain given as null gives the same signing bytes.
  NvidiaCcReport plain;
  plain.gpu = {{'a', 'b'}, true, GpuArch::kHopper, {"f", "v"}};
  plain.host = {HostTeeKind::kTdx, "m", {'c'}};
  plain.binary_hash = "h";
  plain.challenge_nonce = {'n'};
  plain.issued_at_unix = 7;
  const std::string spki = wire::to_json(plain.tls_spki_sha256);
  const std::string variant =
      R"({"issued_at_unix":7,"x":[1,{"y":2}],"nvlink_domain":null,"binary_hash":"h",)"
      R"("host":{"report_data":"c","kind":{"tdx":null},"measurement":"m","extra":1},)"
      R"("gpu":{"arch":"hopper","device_id":"ab","cc_mode":true,"measurements":["f","v"]},)"
      R"("challenge_nonce":"n","tls_spki_sha256":)" +
      spki + "}";
  auto parsed = wire::from_json<NvidiaCcReport>(variant);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, plain);
  EXPECT_EQ(signing_bytes(*parsed), signing_bytes(plain));

  struct Row {
    std::string json;
    std::string error;  // a substring of the reader's message
  };
  const std::string doc = wire::to_json(c.doc);
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string d = doc;
    d.replace(d.find(from), from.size(), to);
    return d;
  };
  const Row rows[] = {
      {replaced(R"("arch":"blackwell")", R"("arch":"ampere")"), "unknown variant `ampere`"},
      {replaced(R"("kind":"sev_snp")", R"("kind":"sev")"), "unknown variant `sev`"},
      {replaced(R"("cc_mode":true)", R"("cc_mode":true,"cc_mode":true)"),
       "duplicate field `cc_mode`"},
      {replaced(R"("issued_at_unix":)", R"("issued_at_unix":-)"), "invalid"},
      {doc + " {}", "trailing"},
      {replaced(R"("nvlink_domain":null)",
                R"("nvlink_domain":{"member_device_ids":["ab"],"switch_measurement":"s"})"),
       "invalid type"},
      {R"({"report":{},"chain":[]})", "missing field `gpu`"},
  };
  for (const auto& row : rows) {
    auto got = wire::from_json<NvidiaCcDoc>(row.json);
    ASSERT_FALSE(got) << row.json;
    EXPECT_NE(got.error().message().find(row.error), std::string::npos) << got.error().message();
  }
  auto empty = wire::from_json<NvidiaCcDoc>(
      replaced(wire::to_json(c.doc.chain), "[]")
          .replace(doc.find(R"("challenge_nonce":[9])"), 21, R"("challenge_nonce":[])"));
  EXPECT_TRUE(empty) << empty.error().message();
  // Arrays nested deeper than the reader allows are refused.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_FALSE(
      wire::from_json<NvidiaCcDoc>(replaced(R"("chain":)", R"("x":)" + deep + R"(,"chain":)")));
}

}  // namespace
}  // namespace quorvane::attestation

#include "protocol/signed_attestation.h"

#include <gtest/gtest.h>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

SignedAttestation sample() { return {AttestationRoot::kNvidiaCc, "abc123", {1, 2, 3}, {9, 8}}; }

TEST(SignedAttestation, BinaryFormAndRefusals) {
  const auto bytes = *wire::encode(sample());
  const std::vector<uint8_t> want = {1, 6, 0, 0, 0, 'a', 'b', 'c', '1', '2', '3', 3,
                                     0, 0, 0, 1, 2, 3,   2,   0,   0,   0,   9,   8};
  EXPECT_EQ(bytes, want);
  EXPECT_EQ(*wire::decode<SignedAttestation>(bytes), sample());
  auto first = bytes;
  first[0] = 4;
  EXPECT_EQ(wire::decode<SignedAttestation>(first)->root, AttestationRoot::kAppleAppAttest);
  first[0] = 5;
  EXPECT_EQ(wire::decode<SignedAttestation>(first).error().message(), "Unexpected variant tag: 5");
  // Every cut inside the signature (its length or its bytes) is short input.
  for (size_t cut = 18; cut < bytes.size(); ++cut) {
    auto got = wire::decode<SignedAttestation>(std::span(bytes.data(), cut));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Unexpected length of input");
  }
}

TEST(SignedAttestation, JsonForms) {
  EXPECT_EQ(wire::to_json(sample()),
            R"({"root":"nvidia_cc","binary_hash":"abc123","report":[1,2,3],"signature":[9,8]})");
  struct Row {
    const char* json;
    const char* error;  // empty: reads with report "abc"
  };
  const Row rows[] = {
      {R"({"root":"stub","binary_hash":"h","report":"abc","signature":[]})", ""},
      {R"({"signature":[],"extra":{"x":[1]},"report":[97,98,99],"binary_hash":"h","root":"stub"})",
       ""},
      {R"(["stub","h","abc",[]])", ""},
      {R"({"root":"stub","binary_hash":"h","report":"abc"})", "missing field `signature`"},
      {R"({"root":"stub","binary_hash":"h","report":"abc","report":"abc","signature":[]})",
       "duplicate field `report`"},
      {R"({"root":"Stub","binary_hash":"h","report":"abc","signature":[]})",
       "unknown variant `Stub`, expected one of `apple_se`, `nvidia_cc`, `intel_tdx`, `stub`, "
       "`apple_app_attest`"},
  };
  for (const auto& row : rows) {
    auto got = wire::from_json<SignedAttestation>(row.json);
    if (*row.error == 0) {
      ASSERT_TRUE(got) << row.json << ": " << got.error().message();
      EXPECT_EQ(got->report, (std::vector<uint8_t>{'a', 'b', 'c'}));
      EXPECT_EQ(got->root, AttestationRoot::kStub);
      EXPECT_NE(wire::to_json(*got).find(R"("report":[97,98,99])"), std::string::npos);
    } else {
      ASSERT_FALSE(got) << row.json;
      EXPECT_EQ(got.error().text, row.error);
    }
  }
}

TEST(SignedAttestation, DebugNeverPrintsReportBytes) {
  SignedAttestation a = sample();
  a.report.assign(300000, 0x41);
  EXPECT_EQ(wire::debug(a),
            R"(SignedAttestation { root: NvidiaCc, binary_hash: "abc123", signature: <2 bytes>, )"
            "report_len: 300000 }");
}

TEST(TrustLevel, OrderSpellingsAndFloors) {
  EXPECT_LT(TrustLevel::kSelfSigned, TrustLevel::kAttestedBuild);
  EXPECT_LT(TrustLevel::kAttestedBuild, TrustLevel::kHardware);
  for (auto level : {TrustLevel::kNone, TrustLevel::kSelfSigned, TrustLevel::kHardware}) {
    EXPECT_GE(level, TrustLevel::kNone);
  }
  EXPECT_EQ(wire::to_json(TrustLevel::kSelfSigned), R"("self_signed")");
  EXPECT_FALSE(wire::from_json<TrustLevel>(R"("self-signed")"));
  EXPECT_EQ(*wire::encode(TrustLevel::kHardware), std::vector<uint8_t>{3});
  struct Row {
    const char* text;
    std::optional<TrustLevel> want;
  };
  const Row rows[] = {
      {"none", TrustLevel::kNone},
      {"self-signed", TrustLevel::kSelfSigned},
      {"self_signed", TrustLevel::kSelfSigned},
      {"attested-build", TrustLevel::kAttestedBuild},
      {"attested_build", TrustLevel::kAttestedBuild},
      {"hardware", TrustLevel::kHardware},
      {"Hardware", std::nullopt},
      {" hardware", std::nullopt},
      {"self signed", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_trust_floor(row.text), row.want) << row.text;
}

}  // namespace
}  // namespace quorvane::protocol

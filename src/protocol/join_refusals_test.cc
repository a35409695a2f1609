#include "protocol/join_refusals.h"

#include <gtest/gtest.h>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

std::string hex_of(const std::array<uint8_t, 32>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) s += d[x >> 4], s += d[x & 15];
  return s;
}

TEST(NonceId, KnownValueAndShape) {
  std::array<uint8_t, 32> zero{};
  EXPECT_EQ(nonce_id(zero), "66687aad");
  for (int seed = 0; seed < 16; ++seed) {
    std::array<uint8_t, 32> n;
    for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    const auto id = nonce_id(n);
    ASSERT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

TEST(JoinRefusals, ByteSizes) {
  ReachResponse with_proof;
  with_proof.app_attest = AppAttestAttestation{"https://a", {1, 2, 3}};
  struct Case {
    const char* name;
    size_t got;
    size_t want;
  };
  const Case cases[] = {
      {"JoinRejected", wire::encoded_len(JoinRejected{}), 16},
      {"VersionReject, no hash", wire::encoded_len(VersionReject{89, 7, ""}), 12},
      {"VersionReject, hash", wire::encoded_len(VersionReject{89, 7, "abcd"}), 16},
      {"BackendReject", wire::encoded_len(BackendReject{Backend::kCpu, Backend::kMlx, "h"}), 7},
      {"ReachChallenge", wire::encoded_len(ReachChallenge{}), 32},
      {"AttestChallenge", wire::encoded_len(AttestChallenge{}), 32},
      {"ReachResponse", wire::encoded_len(ReachResponse{}), 97},
      {"ReachResponse with proof", wire::encoded_len(with_proof), 97 + 1 + 4 + 9 + 4 + 3},
      {"AttestResponse, empty attestation", wire::encoded_len(AttestResponse{}), 13},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  auto bytes = *wire::encode(with_proof);
  auto back = wire::decode<ReachResponse>(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, with_proof);
  EXPECT_EQ(bytes[96], 1);
  EXPECT_EQ(bytes[97], 1);
}

TEST(JoinRefusals, ReadersRefuseBadBytes) {
  auto response = *wire::encode(ReachResponse{});
  auto with = *wire::encode(ReachResponse{{}, {}, AppAttestAssertion{"o", {1}}});
  auto backend = *wire::encode(BackendReject{Backend::kCpu, Backend::kCpu, ""});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t at;
    uint8_t value;
    bool (*decodes)(const std::vector<uint8_t>&);
    wire::ErrorKind kind;
  };
  auto rr = [](const std::vector<uint8_t>& b) { return wire::decode<ReachResponse>(b).has_value(); };
  auto br = [](const std::vector<uint8_t>& b) { return wire::decode<BackendReject>(b).has_value(); };
  const Case cases[] = {
      {"app_attest option byte 2", response, 96, 2, rr, wire::ErrorKind::kBadOption},
      {"AppAttestProof tag 2", with, 97, 2, rr, wire::ErrorKind::kBadTag},
      {"advertised backend 3", backend, 0, 3, br, wire::ErrorKind::kBadTag},
      {"blessed backend 3", backend, 1, 3, br, wire::ErrorKind::kBadTag},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.decodes(c.bytes));
    auto bad = c.bytes;
    bad[c.at] = c.value;
    EXPECT_FALSE(c.decodes(bad));
  }
  EXPECT_FALSE(wire::decode<JoinRejected>(std::vector<uint8_t>(15)).has_value());
  EXPECT_FALSE(wire::decode<ReachChallenge>(std::vector<uint8_t>(31)).has_value());
  EXPECT_FALSE(wire::decode<ReachResponse>(std::vector<uint8_t>(96)).has_value());
}

TEST(JoinRefusals, LogFormsShowNonceIdOnly) {
  ReachChallenge ch;
  for (size_t i = 0; i < 32; ++i) ch.nonce[i] = static_cast<uint8_t>(0xa0 + i % 16);
  const std::string nonce_hex = hex_of(ch.nonce);
  const std::string id = nonce_id(ch.nonce);

  ReachResponse resp{ch.nonce, {}, AppAttestAssertion{"https://desk", std::vector<uint8_t>(5, 1)}};
  resp.signature.fill(0xee);
  const std::string texts[] = {wire::debug(ch), wire::debug(AttestChallenge{ch.nonce}),
                               wire::debug(resp)};
  for (const auto& t : texts) {
    EXPECT_NE(t.find("nonce_id: \"" + id + "\""), std::string::npos) << t;
    EXPECT_EQ(t.find(nonce_hex.substr(0, 8)), std::string::npos) << t;
    EXPECT_EQ(t.find("160"), std::string::npos) << t;  // 0xa0, a nonce byte
    EXPECT_EQ(t.find("238"), std::string::npos) << t;  // 0xee, a signature byte
  }
  EXPECT_NE(texts[2].find("assertion_len: 5"), std::string::npos) << texts[2];
  EXPECT_EQ(wire::debug(ch).rfind("ReachChallenge {", 0), 0u);
}

TEST(JoinRefusals, VersionRejectText) {
  EXPECT_EQ((VersionReject{89, 7, ""}.refusal_text()),
            "coordinator rejected protocol v7 — upgrade to v89 and reconnect");
  EXPECT_EQ((VersionReject{89, 88, "deadbeef"}.refusal_text()),
            "coordinator rejected protocol v88 — upgrade to v89 and reconnect (blessed binary "
            "deadbeef)");
}

}  // namespace
}  // namespace quorvane::protocol

#include "attestation/verifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/hex.h"
#include "crypto/ed25519.h"
#include "wire/wire.h"

namespace quorvane::attestation {
namespace {

using protocol::AttestationRoot;

SignedAttestation envelope(AttestationRoot root, std::string hash = "h1") {
  return {root, std::move(hash), {}, {}};
}

// A verifier that records how often it was asked and answers with a fixed
// trust level.
class CountingVerifier final : public AttestationVerifier {
 public:
  CountingVerifier(AttestationRoot root, TrustLevel level) : root_(root), level_(level) {}
  AttestationRoot root() const override { return root_; }
  VerifyResult verify(const SignedAttestation& e) const override {
    ++calls;
    VerifiedAttestation v;
    v.trust_level = level_;
    v.binary_hash = e.binary_hash;
    return v;
  }
  mutable std::atomic<int> calls{0};

 private:
  AttestationRoot root_;
  TrustLevel level_;
};

TEST(VerifierRegistry, FirstRegistrationForARootWins) {
  VerifierRegistry reg;
  auto first = std::make_shared<CountingVerifier>(AttestationRoot::kAppleSe, TrustLevel::kHardware);
  auto second = std::make_shared<CountingVerifier>(AttestationRoot::kAppleSe, TrustLevel::kNone);
  reg.add(first);
  reg.add(second);
  reg.add(std::make_shared<StubVerifier>(AttestationRoot::kStub));
  EXPECT_EQ(reg.size(), 2u);
  EXPECT_EQ(reg.verify(envelope(AttestationRoot::kAppleSe))->trust_level, TrustLevel::kHardware);
  EXPECT_EQ(first->calls, 1);
  EXPECT_EQ(second->calls, 0);
  EXPECT_EQ(second.use_count(), 1);  // the duplicate was released
  auto none = reg.verify(envelope(AttestationRoot::kAppleAppAttest));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), AttestationError::no_verifier(AttestationRoot::kAppleAppAttest));
  EXPECT_EQ(none.error().message(), "no verifier registered for root AppleAppAttest");
}

TEST(StubVerifier, GrantsSelfSignedOnlyWithABinaryHash) {
  StubVerifier stub(AttestationRoot::kStub);
  auto empty = stub.verify(envelope(AttestationRoot::kStub, ""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "attestation report malformed: empty binary_hash");
  auto ok = stub.verify(envelope(AttestationRoot::kStub, "abc"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->trust_level, TrustLevel::kSelfSigned);
  EXPECT_EQ(ok->attested_at_secs, 0u);
  EXPECT_FALSE(ok->attested_spki);
  EXPECT_FALSE(ok->device_id);
}

TEST(AttestationError, Messages) {
  struct Row {
    AttestationError e;
    const char* text;
  };
  const Row rows[] = {
      {AttestationError::bad_signature(AttestationRoot::kAppleSe),
       "signature failed to verify against the AppleSe root"},
      {AttestationError::unblessed_binary("h"), "binary hash h is not in the blessed set"},
      {AttestationError::io("x"), "verifier i/o: x"},
      {AttestationError::untrusted_root(),
       "attestation cert chain does not terminate at a trusted root"},
      {AttestationError::chain_broken("empty chain"),
       "attestation cert chain is broken: empty chain"},
      {AttestationError::cert_expired(1, 100, 200, 261, 60),
       "cert 1 is outside its validity window: now 261s not in [100s, 200s] (±60s skew)"},
      {AttestationError::measurement_failed("SIP disabled"),
       "platform measurement failed: SIP disabled"},
      {AttestationError::not_confidential_mode("t"),
       "NVIDIA GPU is not in confidential-compute mode (§11): t"},
      {AttestationError::domain_attestation_mismatch("t"),
       "NVLink/NVSwitch domain attestation invalid (§11): t"},
      {AttestationError::stale(301, 300), "attestation is stale: age 301s exceeds max 300s"},
      {AttestationError::unknown_challenge(),
       "attestation does not answer an outstanding freshness challenge"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.e.message(), row.text);
}

TEST(Elided, ShortensByCharactersAndCountsBytes) {
  const std::string two_byte = "\u00e9";    // 2 bytes
  const std::string three_byte = "\u20ac";  // 3 bytes
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Row {
    std::string in, want;
  };
  const Row rows[] = {
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), std::string(64, 'a') + "\u2026 (65 bytes)"},
      {std::string(100, 'b'), std::string(64, 'b') + "\u2026 (100 bytes)"},
      {repeat(two_byte, 70), repeat(two_byte, 64) + "\u2026 (140 bytes)"},
      {repeat(three_byte, 40), repeat(three_byte, 40) + "\u2026 (120 bytes)"},
  };
  for (const auto& row : rows) EXPECT_EQ(elided(row.in), row.want);
}

TEST(ChallengeBook, FreshnessStepsInOrder) {
  uint64_t now = 10000;
  FreshnessOptions on{true, 300, [&] { return now; }};
  ChallengeBook book(on);
  const Nonce n = book.issue();
  const std::vector<uint8_t> five(5, 1);
  struct Row {
    uint64_t issued_at;
    std::vector<uint8_t> nonce;
    std::optional<AttestationError> error;
  };
  const std::vector<uint8_t> nonce(n.begin(), n.end());
  const std::vector<uint8_t> unknown(32, 7);
  const Row rows[] = {
      {now - 301, nonce, AttestationError::stale(301, 300)},
      {now - 301, five, AttestationError::stale(301, 300)},  // stale before malformed
      {now, five, AttestationError::malformed("challenge nonce is not 32 bytes")},
      {now, unknown, AttestationError::unknown_challenge()},
      {now - 300, nonce, std::nullopt},                     // an age of 300 passes
      {now, nonce, AttestationError::unknown_challenge()},  // consumed
  };
  for (const auto& row : rows) {
    auto got = book.check(row.issued_at, row.nonce);
    if (row.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *row.error);
    } else {
      EXPECT_TRUE(got);
    }
  }
  const Nonce future = book.issue();
  EXPECT_TRUE(book.check(now + 5000, std::vector<uint8_t>(future.begin(), future.end())));

  ChallengeBook off(FreshnessOptions{});
  EXPECT_TRUE(off.check(0, five));
  EXPECT_TRUE(off.check(0, {}));
}

TEST(ChallengeBook, EachNonceIsConsumedOnceUnderContention) {
  ChallengeBook book(FreshnessOptions{true, 300, [] { return uint64_t{1}; }});
  const Nonce n = book.issue();
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (book.check(1, std::vector<uint8_t>(n.begin(), n.end()))) ++passed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed, 1);
}

TEST(VerifyingKey, RefusalsInOrder) {
  std::vector<uint8_t> identity(32, 0);
  identity[0] = 1;
  // y = 2 is not the y of any curve point.
  std::vector<uint8_t> not_point(32, 0);
  not_point[0] = 2;
  // The order-8 points, and order 2 (y = -1) and 4 (y = 0).
  auto h = [](std::string_view s) { return *hex_decode(s); };
  std::array<uint8_t, 32> seed{};
  seed[0] = 9;
  const auto good = crypto::ed25519_public(seed);
  struct Row {
    std::vector<uint8_t> bytes;
    const char* error;
  };
  const Row rows[] = {
      {std::vector<uint8_t>(31, 0), "issuer key is not 32 bytes"},
      {std::vector<uint8_t>(33, 0), "issuer key is not 32 bytes"},
      {not_point, "issuer is not a valid ed25519 key"},
      {identity, "issuer is a small-order ed25519 key"},
      {h("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
       "issuer is a small-order ed25519 key"},
      {std::vector<uint8_t>(32, 0), "issuer is a small-order ed25519 key"},
      {h("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
       "issuer is a small-order ed25519 key"},
      {h("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
       "issuer is a small-order ed25519 key"},
      {std::vector<uint8_t>(good.begin(), good.end()), ""},
  };
  for (const auto& row : rows) {
    auto got = verifying_key(row.bytes, "issuer");
    if (*row.error == 0) {
      EXPECT_TRUE(got);
    } else {
      ASSERT_FALSE(got) << hex_encode(row.bytes);
      EXPECT_EQ(got.error().text, row.error) << hex_encode(row.bytes);
    }
  }
}

TEST(VerifiedAttestation, JsonForms) {
  VerifiedAttestation v;
  v.trust_level = TrustLevel::kHardware;
  v.binary_hash = "bh";
  v.device_id = ArrayBytes{{1, 2}};
  v.attested_at_secs = 7;
  EXPECT_EQ(wire::to_json(v),
            R"({"trust_level":"hardware","binary_hash":"bh","attested_spki":null,)"
            R"("device_id":[1,2],"attested_at_secs":7})");
  EXPECT_EQ(*wire::from_json<VerifiedAttestation>(wire::to_json(v)), v);
  EXPECT_EQ(*wire::from_json<VerifiedAttestation>(R"(["hardware","bh",null,[1,2],7])"), v);
  auto minimal = wire::from_json<VerifiedAttestation>(
      R"({"attested_at_secs":7,"binary_hash":"bh","trust_level":"hardware","x":1})");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->device_id);
  struct Row {
    const char* json;
    const char* error;
  };
  const Row rows[] = {
      {R"({"trust_level":"hardware","binary_hash":"bh"})", "missing field `attested_at_secs`"},
      {R"({"trust_level":"hardware","binary_hash":"bh","device_id":"ab","attested_at_secs":1})",
       "invalid type: string \"ab\", expected a sequence"},
      {R"({"trust_level":"hardware","binary_hash":"bh","attested_spki":[1],"attested_at_secs":1})",
       "SpkiFingerprint must be 32 bytes"},
      {R"({"trust_level":"none","trust_level":"none","binary_hash":"","attested_at_secs":1})",
       "duplicate field `trust_level`"},
  };
  for (const auto& row : rows) {
    auto got = wire::from_json<VerifiedAttestation>(row.json);
    ASSERT_FALSE(got) << row.json;
    EXPECT_EQ(got.error().text, row.error);
  }
}

}  // namespace
}  // namespace quorvane::attestation

#include "protocol/owner_proof_env.h"

#include <gtest/gtest.h>

namespace quorvane::protocol {
namespace {

using Opt = std::optional<std::string_view>;

TEST(OwnerProofEnv, CompleteSetOrNothing) {
  const std::string sig(128, 'a');
  struct Case {
    const char* name;
    Opt account, pubkey, third;
    std::string error;  // empty: success
    bool owner;
  };
  const Case cases[] = {
      {"none set", {}, {}, {}, "", false},
      {"all blank counts as none", "  ", "\t", "\u3000", "", false},
      {"only account",
       "alice",
       {},
       {},
       "owner proof env is incomplete: QUORVANE_OWNER_ACCOUNT set, QUORVANE_OWNER_PUBKEY, "
       "QUORVANE_OWNER_SIGNATURE missing",
       false},
      {"signature only spaces",
       "alice",
       "ed25519:k",
       "   ",
       "owner proof env is incomplete: QUORVANE_OWNER_ACCOUNT, QUORVANE_OWNER_PUBKEY set, "
       "QUORVANE_OWNER_SIGNATURE missing",
       false},
      {"only signature",
       {},
       {},
       sig,
       "owner proof env is incomplete: QUORVANE_OWNER_SIGNATURE set, QUORVANE_OWNER_ACCOUNT, "
       "QUORVANE_OWNER_PUBKEY missing",
       false},
      {"complete", "alice", "ed25519:k", sig, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = owner_set_from_values(c.account, c.pubkey, c.third, kOwnerSignatureVar);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->has_value(), c.owner);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, OwnerEnvError::Kind::kIncomplete);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(OwnerProofEnv, SignatureDecoding) {
  struct Case {
    const char* name;
    std::string sig;
    std::string error;
  };
  const Case cases[] = {
      {"128 digits and a newline", std::string(128, 'F') + "\n", ""},
      {"mixed case", std::string(64, 'a') + std::string(64, 'B'), ""},
      {"126 digits", std::string(126, '0'),
       "QUORVANE_OWNER_SIGNATURE decodes to 63 bytes, want 64"},
      {"130 digits", std::string(130, '0'),
       "QUORVANE_OWNER_SIGNATURE decodes to 65 bytes, want 64"},
      {"letter beyond f", std::string(127, '0') + "g", "QUORVANE_OWNER_SIGNATURE is not valid hex"},
      {"odd digit count", std::string(127, '0'), "QUORVANE_OWNER_SIGNATURE is not valid hex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = owner_env_from_values(" alice ", "ed25519:k", c.sig, kOwnerSignatureVar, 64);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->account, " alice ");  // kept as given
      EXPECT_EQ((*r)->bytes.size(), 64u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().message().find(c.sig), std::string::npos);
    }
  }
  auto none = owner_env_from_values({}, {}, {}, kOwnerSignatureVar, 64);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(OwnerProofEnv, SecretNeverInErrors) {
  const std::string secret = "ed25519:SuperSecretKeyMaterial";
  auto r = owner_set_from_values({}, "ed25519:k", secret, kOwnerSecretVar);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "owner proof env is incomplete: QUORVANE_OWNER_PUBKEY, QUORVANE_OWNER_SECRET set, "
            "QUORVANE_OWNER_ACCOUNT missing");
  auto ok = owner_set_from_values("a", "ed25519:k", secret, kOwnerSecretVar);
  ASSERT_TRUE(ok.has_value() && ok->has_value());
  EXPECT_EQ((*ok)->third, secret);
}

}  // namespace
}  // namespace quorvane::protocol

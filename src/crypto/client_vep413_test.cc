#include "crypto/client_vep413.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "crypto/client_test_vectors.h"
#include "crypto/ed25519.h"
#include "crypto/test_hex.h"

namespace quorvane::crypto {
namespace {

using testing::client_vec;
using testing::hexa;
using testing::hexv;

TEST(ClientVep413, IndependentDigestAndSignature) {
  const auto nonce = hexa<32>(client_vec("vep413.nonce"));
  const auto digest = vep413::signing_digest("Sign in to QuorVane", nonce, "coord.example");
  EXPECT_EQ(hex_encode(digest), client_vec("vep413.digest"));
  EXPECT_EQ(hex_encode(vep413::signing_digest("Sign in to QuorVane", nonce, "coord.example",
                                              "https://cb.example/x")),
            client_vec("vep413.digest_callback"));
  const auto seed = hexa<32>(client_vec("sample.seed"));
  EXPECT_EQ(hex_encode(sign_ed25519(seed, digest)), client_vec("vep413.signature"));
  const auto sig = hexv(client_vec("vep413.signature"));
  const auto pub = ed25519_public(seed);
  EXPECT_TRUE(
      vep413::verify(pub, "Sign in to QuorVane", nonce, "coord.example", std::nullopt, sig));
  EXPECT_FALSE(vep413::verify(pub, "Sign in to QuorVane", nonce, "coord.other", std::nullopt, sig));
  EXPECT_FALSE(
      vep413::verify(pub, "Sign in to QuorVane", nonce, "coord.example", std::string(""), sig));
}

TEST(ClientVep413, Base58) {
  struct Case {
    std::string hex, text;
  };
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"61", "2g"},
                                         {"626262", "a3gV"},
                                         {"636363", "aPEr"},
                                         {"000000287fb4cd", "111233QC4"},
                                         {"48656c6c6f20576f726c6421", "2NEpo7TZRRrLZSi2U"},
                                         {"00", "1"}}) {
    EXPECT_EQ(base58_encode(hexv(c.hex)), c.text) << c.hex;
    EXPECT_EQ(hex_encode(*base58_decode(c.text)), c.hex) << c.text;
  }
  for (const char* bad : {"0", "O", "I", "l", "abc+"}) EXPECT_FALSE(base58_decode(bad)) << bad;
  const auto pub = ed25519_public(hexa<32>(client_vec("sample.seed")));
  const auto text = ed25519_key_text(pub);
  EXPECT_EQ(text.rfind("ed25519:", 0), 0u);
  EXPECT_EQ(*parse_ed25519_key_text(text), pub);
  EXPECT_EQ(*parse_ed25519_key_text(text.substr(8)), pub);  // bare base58 is read too
  EXPECT_FALSE(parse_ed25519_key_text("ed25519:2g"));       // one byte, not 32
}

TEST(ClientVep413, SessionChallengeAnswer) {
  const auto seed = hexa<32>(client_vec("sample.seed"));
  std::array<uint8_t, 24> random{};
  random.fill(9);
  auto challenge = protocol::make_auth_challenge(1700000000, 300, random, "Sign in to QuorVane",
                                                 "coord.example");
  auto proof = sign_session_challenge(challenge, "alice.vyre", seed);
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->account_id, "alice.vyre");
  EXPECT_EQ(proof->nonce, challenge.nonce);
  EXPECT_EQ(proof->signature.size(), 64u);
  EXPECT_TRUE(verify_session_owner_proof(*proof, challenge));

  struct Case {
    const char* name;
    protocol::SessionOwnerProof proof;
    protocol::AuthChallenge challenge;
  };
  auto other_nonce = challenge;
  other_nonce.nonce[31] ^= 1;
  auto short_sig = *proof;
  short_sig.signature.pop_back();
  auto other_key = *proof;
  other_key.public_key = ed25519_key_text(ed25519_public(hexa<32>(client_vec("box.node_secret"))));
  auto bad_key = *proof;
  bad_key.public_key = "ed25519:not-base58";
  for (const auto& c : std::vector<Case>{{"another challenge", *proof, other_nonce},
                                         {"63-byte signature", short_sig, challenge},
                                         {"another key", other_key, challenge},
                                         {"unreadable key", bad_key, challenge}}) {
    EXPECT_FALSE(verify_session_owner_proof(c.proof, c.challenge)) << c.name;
  }

  // Only the session sign-in text is signed.
  challenge.message = "Bind this QuorVane node to my account";
  EXPECT_FALSE(sign_session_challenge(challenge, "alice.vyre", seed));
}

}  // namespace
}  // namespace quorvane::crypto

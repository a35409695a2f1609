#include "crypto/keypair.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "base/panic.h"
#include "crypto/random_bytes.h"
#include "crypto/test_hex.h"
#include "platform/random.h"

namespace quorvane::crypto {
namespace {

using testing::hexa;

// RFC 7748 section 5.2: single X25519 calls.
TEST(X25519, Rfc7748ScalarMultVectors) {
  struct Row {
    const char* scalar;
    const char* u;
    const char* out;
  };
  const Row rows[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& row : rows) {
    std::array<uint8_t, 32> out;
    ASSERT_TRUE(x25519(hexa<32>(row.scalar), hexa<32>(row.u), out));
    EXPECT_EQ(out, hexa<32>(row.out));
  }
}

// RFC 7748 section 5.2: the iterated function, after 1 and 1000 rounds.
TEST(X25519, Rfc7748Iterated) {
  std::array<uint8_t, 32> k{}, u{}, out{};
  k[0] = 9;
  u[0] = 9;
  for (int i = 1; i <= 1000; ++i) {
    ASSERT_TRUE(x25519(k, u, out));
    u = k;
    k = out;
    if (i == 1) {
      EXPECT_EQ(k, hexa<32>("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
    }
  }
  EXPECT_EQ(k, hexa<32>("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

// RFC 7748 section 6.1: Alice and Bob.
TEST(Keypair, Rfc7748DiffieHellman) {
  const Keypair alice = Keypair::from_secret_bytes(
      hexa<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  const Keypair bob = Keypair::from_secret_bytes(
      hexa<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(alice.public_key,
            hexa<32>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(bob.public_key,
            hexa<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  std::array<uint8_t, 32> ab, ba;
  ASSERT_TRUE(x25519(alice.secret, bob.public_key, ab));
  ASSERT_TRUE(x25519(bob.secret, alice.public_key, ba));
  EXPECT_EQ(ab, hexa<32>("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
  EXPECT_EQ(ab, ba);
}

TEST(Keypair, FromSecretBytesIsStableAndGenerateIsFresh) {
  const Keypair a = Keypair::generate();
  const Keypair b = Keypair::generate();
  EXPECT_NE(a.secret, b.secret);
  EXPECT_NE(a.public_key, b.public_key);
  EXPECT_EQ(Keypair::from_secret_bytes(a.secret).public_key, a.public_key);
  EXPECT_EQ(Keypair::from_secret_bytes(a.secret).public_key,
            Keypair::from_secret_bytes(a.secret).public_key);
  std::array<uint8_t, 32> nine{}, via_ladder;
  nine[0] = 9;
  ASSERT_TRUE(x25519(a.secret, nine, via_ladder));
  EXPECT_EQ(via_ladder, a.public_key);
}

TEST(Keypair, DebugFormHidesTheSecret) {
  const Keypair kp = Keypair::from_secret_bytes(
      hexa<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  const std::string d = kp.debug();
  EXPECT_EQ(d.find("77076d0a"), std::string::npos);
  EXPECT_NE(d.find("<redacted>"), std::string::npos);
  EXPECT_NE(d.find("8520f009"), std::string::npos);
}

TEST(Keypair, DestroyedSecretIsWiped) {
  alignas(Keypair) unsigned char storage[sizeof(Keypair)];
  auto* kp = new (storage) Keypair(Keypair::generate());
  ASSERT_NE(kp->secret, (std::array<uint8_t, 32>{}));
  kp->~Keypair();
  // Reading the bytes of a destroyed object through the raw storage.
  std::array<uint8_t, 32> after;
  std::memcpy(after.data(), storage + offsetof(Keypair, secret), 32);
  EXPECT_EQ(after, (std::array<uint8_t, 32>{}));
}

TEST(IsDegeneratePubkey, SmallOrderKeysAndTheirAliases) {
  struct Row {
    const char* hex;
    const char* what;
  };
  const Row degenerate[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "u = 0"},
      {"0100000000000000000000000000000000000000000000000000000000000000", "u = 1"},
      {"e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800", "order 8"},
      {"5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157", "order 8"},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "u = p - 1"},
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "u = p (0)"},
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "u = p + 1 (1)"},
      {"0000000000000000000000000000000000000000000000000000000000000080", "u = 0, top bit"},
      {"0100000000000000000000000000000000000000000000000000000000000080", "u = 1, top bit"},
      {"e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b880", "order 8, top bit"},
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "u = p + 1, top bit"},
  };
  for (const auto& row : degenerate) {
    EXPECT_TRUE(is_degenerate_pubkey(hexa<32>(row.hex))) << row.what;
    // Degenerate really means: any DH with it is all zeros.
    const Keypair kp = Keypair::generate();
    std::array<uint8_t, 32> shared;
    EXPECT_FALSE(x25519(kp.secret, hexa<32>(row.hex), shared)) << row.what;
  }
  std::array<uint8_t, 32> nine{};
  nine[0] = 9;
  EXPECT_FALSE(is_degenerate_pubkey(nine));
  for (int i = 0; i < 64; ++i) {
    EXPECT_FALSE(is_degenerate_pubkey(Keypair::generate().public_key));
  }
}

std::expected<void, std::string> failing_source(std::span<uint8_t>, void*) {
  return std::unexpected(std::string("no entropy"));
}

TEST(RandomBytes, FreshAndFatalWhenTheSourceFails) {
  EXPECT_NE(random_bytes<32>(), random_bytes<32>());
  platform::set_random_source_for_testing(&failing_source, nullptr);
  try {
    (void)Keypair::generate();
    ADD_FAILURE() << "generate succeeded without randomness";
  } catch (const Panic& p) {
    EXPECT_EQ(std::string(p.what()).rfind("OS RNG unavailable", 0), 0u) << p.what();
  }
  EXPECT_THROW(random_bytes<32>(), Panic);
  platform::set_random_source_for_testing(nullptr, nullptr);
}

}  // namespace
}  // namespace quorvane::crypto

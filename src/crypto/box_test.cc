#include "crypto/box.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "crypto/hash.h"
#include "crypto/scoped_token.h"
#include "crypto/secretbox.h"
#include "crypto/test_hex.h"
#include "platform/random.h"

namespace quorvane::crypto {
namespace {

using testing::hexa;
using testing::hexv;

const char* kNaclMessage =
    "be075fc53c81f2d5cf141316ebeb0c7b5228c52a4c62cbd44b66849b64244ffc"
    "e5ecbaaf33bd751a1ac728d45e6c61296cdc3c01233561f41db66cce314adb31"
    "0e3be8250c46f06dceea3a7fa1348057e2f6556ad6b1318a024a838f21af1fde"
    "048977eb48f59ffd4924ca1c60902e52f0a089bc76897040e082f93776384864"
    "5e0705";
const char* kNaclBox =
    "f3ffc7703f9400e52a7dfb4b3d3305d98e993b9f48681273c29650ba32fc76ce"
    "48332ea7164d96a4476fb8c531a1186ac0dfc17c98dce87b4da7f011ec48c972"
    "71d2c20f9b928fe2270d6fb863d51738b48eeee314a7cc8ab932164548e526ae"
    "90224368517acfeabd6bb3732bc0e9da99832b61ca01b6de56244a9e88d5f9b3"
    "7973f622a43d14a6599b1f654cb45a74e355a5";
const char* kNaclNonce = "69696ee955b62b73cd62bda875fc73d68219e0036b7a0b37";

std::array<uint8_t, 32> random_key() {
  std::array<uint8_t, 32> k;
  randombytes_buf(k.data(), k.size());
  return k;
}

const Keypair& alice() {
  static const Keypair k = Keypair::from_secret_bytes(
      hexa<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  return k;
}
const Keypair& bob() {
  static const Keypair k = Keypair::from_secret_bytes(
      hexa<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  return k;
}

// The random source is replaced by a fixed nonce for the published vector.
std::expected<void, std::string> nacl_nonce_source(std::span<uint8_t> out, void*) {
  const auto n = hexv(kNaclNonce);
  if (out.size() != n.size()) return std::unexpected(std::string("unexpected request"));
  std::copy(n.begin(), n.end(), out.begin());
  return {};
}

struct FixedNonce {
  FixedNonce() { platform::set_random_source_for_testing(&nacl_nonce_source, nullptr); }
  ~FixedNonce() { platform::set_random_source_for_testing(nullptr, nullptr); }
};

// NaCl's box test (alice -> bob) and the secretbox test under its
// precomputed key: the same 147 bytes, tag first.
TEST(Box, NaclBoxAndSecretboxVectors) {
  std::array<uint8_t, 32> k;
  ASSERT_TRUE(internal::box_beforenm(alice().secret, bob().public_key, k));
  EXPECT_EQ(k, hexa<32>("1b27556473e985d462cd51197a9a46c76009549eac6474f206c4ee0844f68389"));
  {
    FixedNonce fixed;
    auto b = seal(alice(), bob().public_key, hexv(kNaclMessage));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->nonce, hexa<24>(kNaclNonce));
    EXPECT_EQ(b->box, hexv(kNaclBox));
    auto frame = secretbox_seal_framed(k, hexv(kNaclMessage));
    ASSERT_TRUE(frame);
    std::vector<uint8_t> expected = hexv(kNaclNonce);
    const auto box = hexv(kNaclBox);
    expected.insert(expected.end(), box.begin(), box.end());
    EXPECT_EQ(*frame, expected);
  }
  auto plain = open(bob(), alice().public_key, hexa<24>(kNaclNonce), hexv(kNaclBox));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, hexv(kNaclMessage));
}

int g_draws = 0;
std::expected<void, std::string> counting_source(std::span<uint8_t> out, void*) {
  ++g_draws;
  std::fill(out.begin(), out.end(), 0x42);
  return {};
}

TEST(Box, DegenerateRecipientRefusedBeforeAnyRandomness) {
  g_draws = 0;
  platform::set_random_source_for_testing(&counting_source, nullptr);
  const std::array<uint8_t, 32> zero{};
  auto b = seal(alice(), zero, testing::vec("x"));
  std::array<uint8_t, 32> one{};
  one[0] = 1;
  auto c = seal(alice(), one, testing::vec("x"));
  platform::set_random_source_for_testing(nullptr, nullptr);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), CryptoError::degenerate_recipient_key());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), CryptoError::degenerate_recipient_key());
  EXPECT_EQ(g_draws, 0);
  // Opening with a low-order sender key gives Open.
  EXPECT_EQ(open(bob(), zero, BoxNonce{}, std::vector<uint8_t>(32)).error(), CryptoError::open());
}

TEST(Box, FreshNoncesAndTamperingTable) {
  const auto msg = testing::vec("prompt tokens");
  auto a = seal(alice(), bob().public_key, msg);
  auto b = seal(alice(), bob().public_key, msg);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->box, b->box);
  EXPECT_EQ(*open(bob(), alice().public_key, a->nonce, a->box), msg);
  EXPECT_EQ(*open(bob(), alice().public_key, b->nonce, b->box), msg);

  const Keypair mallory = Keypair::generate();
  struct Row {
    const char* name;
    const Keypair* recipient;
    X25519Public sender;
    BoxNonce nonce;
    std::vector<uint8_t> box;
  };
  auto last_changed = a->box;
  last_changed.back() ^= 1;
  auto tag_changed = a->box;
  tag_changed[0] ^= 0x80;
  const std::vector<Row> rows = {
      {"last byte changed", &bob(), alice().public_key, a->nonce, last_changed},
      {"tag changed", &bob(), alice().public_key, a->nonce, tag_changed},
      {"nonce of another box", &bob(), alice().public_key, b->nonce, a->box},
      {"wrong sender key", &bob(), mallory.public_key, a->nonce, a->box},
      {"wrong recipient", &mallory, alice().public_key, a->nonce, a->box},
      {"15 bytes", &bob(), alice().public_key, a->nonce, std::vector<uint8_t>(15)},
      {"empty", &bob(), alice().public_key, a->nonce, {}},
      {"truncated", &bob(), alice().public_key, a->nonce,
       std::vector<uint8_t>(a->box.begin(), a->box.end() - 1)},
  };
  for (const auto& row : rows) {
    auto r = open(*row.recipient, row.sender, row.nonce, row.box);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error(), CryptoError::open()) << row.name;
  }
}

TEST(Box, EmptyPlaintextIsSixteenBytes) {
  auto b = seal(alice(), bob().public_key, {});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->box.size(), 16u);
  auto plain = open(bob(), alice().public_key, b->nonce, b->box);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty());
}

TEST(Dek, WrapUnwrapAndWrongLengths) {
  const Dek dek = Dek::generate();
  auto w = wrap_dek_for(alice(), bob().public_key, dek);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->wrapped.size(), 48u);
  EXPECT_EQ(w->sender_public, alice().public_key);
  auto back = unwrap_dek(bob(), w->sender_public, w->nonce, w->wrapped);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == dek);

  for (size_t len : {31u, 33u, 0u}) {
    auto b = seal(alice(), bob().public_key, std::vector<uint8_t>(len, 7));
    ASSERT_TRUE(b);
    auto r = unwrap_dek(bob(), alice().public_key, b->nonce, b->box);
    ASSERT_FALSE(r) << len;
    EXPECT_EQ(r.error(), CryptoError::open());
  }
  const std::array<uint8_t, 32> zero{};
  EXPECT_EQ(wrap_dek_for(alice(), zero, dek).error(), CryptoError::degenerate_recipient_key());
}

TEST(Dek, DestroyedKeyIsWipedAndDebugIsRedacted) {
  alignas(Dek) unsigned char storage[sizeof(Dek)];
  auto* d = new (storage) Dek(Dek::generate());
  EXPECT_EQ(d->debug(), "Dek(<redacted>)");
  ASSERT_NE(d->bytes(), (std::array<uint8_t, 32>{}));
  d->~Dek();
  std::array<uint8_t, 32> after;
  std::memcpy(after.data(), storage, 32);
  EXPECT_EQ(after, (std::array<uint8_t, 32>{}));
}

TEST(Secretbox, FrameLayoutAndRefusals) {
  const auto key = random_key();
  for (size_t n : {0u, 1u, 100u}) {
    auto f = secretbox_seal_framed(key, std::vector<uint8_t>(n, 9));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), n + 40);
    auto back = secretbox_open_framed(key, *f);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, std::vector<uint8_t>(n, 9));
  }
  auto f = *secretbox_seal_framed(key, testing::vec("wrapped data key"));
  auto other_key = key;
  other_key[5] ^= 1;
  struct Row {
    const char* name;
    std::vector<uint8_t> frame;
    std::array<uint8_t, 32> key;
  };
  auto changed = [&](size_t i) {
    auto c = f;
    c[i] ^= 1;
    return c;
  };
  const std::vector<Row> rows = {
      {"first 23 bytes", {f.begin(), f.begin() + 23}, key},
      {"exactly 24 bytes", {f.begin(), f.begin() + 24}, key},
      {"39 bytes", {f.begin(), f.begin() + 39}, key},
      {"nonce byte changed", changed(0), key},
      {"tag byte changed", changed(30), key},
      {"ciphertext byte changed", changed(f.size() - 1), key},
      {"wrong key", f, other_key},
  };
  for (const auto& row : rows) {
    auto r = secretbox_open_framed(row.key, row.frame);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error(), CryptoError::open()) << row.name;
  }
}

TEST(ScopedToken, DerivationIsFixed) {
  const auto secret = testing::vec("gateway secret");
  const Digest h = sha256(secret);
  for (const char* scope : {"", "job-1", "job-2"}) {
    std::vector<uint8_t> preimage(h.begin(), h.end());
    preimage.push_back(0x1F);
    const std::string s(scope);
    preimage.insert(preimage.end(), s.begin(), s.end());
    if (s.empty()) {
      EXPECT_EQ(preimage.size(), 33u);
    }
    const std::string token = derive_scoped_token(secret, bytes_of(s));
    EXPECT_EQ(token, sha256_hex(preimage)) << scope;
    EXPECT_EQ(token.size(), 64u);
  }
  EXPECT_NE(derive_scoped_token(secret, bytes_of("job-1")),
            derive_scoped_token(secret, bytes_of("job-2")));
  const std::string t = derive_scoped_token(secret, bytes_of("job-1"));
  EXPECT_TRUE(scoped_token_matches(t, t));
  EXPECT_FALSE(scoped_token_matches(t, derive_scoped_token(secret, bytes_of("job-2"))));
  EXPECT_FALSE(scoped_token_matches(t.substr(1), t));
}

}  // namespace
}  // namespace quorvane::crypto

#include "crypto/ed25519.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "crypto/test_hex.h"

namespace quorvane::crypto {
namespace {

using testing::hexa;
using testing::hexv;
using Point = std::array<uint8_t, 32>;
using Scalar = std::array<uint8_t, 32>;

// RFC 8032 section 7.1, tests 1 to 3.
TEST(Ed25519, Rfc8032Vectors) {
  struct Row {
    const char* seed;
    const char* pub;
    const char* msg;
    const char* sig;
  };
  const Row rows[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& row : rows) {
    const auto seed = hexa<32>(row.seed);
    const auto msg = hexv(row.msg);
    EXPECT_EQ(ed25519_public(seed), hexa<32>(row.pub));
    EXPECT_EQ(sign_ed25519(seed, msg), hexa<64>(row.sig));
    EXPECT_TRUE(verify_ed25519(hexa<32>(row.pub), msg, hexa<64>(row.sig)));
  }
}

TEST(Ed25519, SigningIsDeterministicAndBindsMessageAndKey) {
  Ed25519Seed a{}, b{};
  a[0] = 1;
  b[0] = 2;
  const auto msg = bytes_of("relay map v1");
  EXPECT_EQ(sign_ed25519(a, msg), sign_ed25519(a, msg));
  EXPECT_NE(sign_ed25519(a, msg), sign_ed25519(b, msg));
  EXPECT_FALSE(verify_ed25519(ed25519_public(b), msg, sign_ed25519(a, msg)));
  EXPECT_FALSE(verify_ed25519(ed25519_public(a), bytes_of("relay map v2"), sign_ed25519(a, msg)));
}

// --- Building signatures that pass the plain (cofactorless) equation but
// break one rule of strict verification. libsodium's scalar and point
// arithmetic serves as the toolbox.

Scalar reduce64(const std::array<uint8_t, 64>& wide) {
  Scalar out;
  crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
  return out;
}

// k = SHA-512(R || A || M) mod L.
Scalar challenge(const Point& r, const Point& a, const std::vector<uint8_t>& msg) {
  std::array<uint8_t, 64> h;
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, r.data(), 32);
  crypto_hash_sha512_update(&st, a.data(), 32);
  crypto_hash_sha512_update(&st, msg.data(), msg.size());
  crypto_hash_sha512_final(&st, h.data());
  return reduce64(h);
}

std::vector<uint8_t> join(const Point& r, const Scalar& s) {
  std::vector<uint8_t> sig(r.begin(), r.end());
  sig.insert(sig.end(), s.begin(), s.end());
  return sig;
}

Point base_times(const Scalar& s) {
  Point p;
  EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(p.data(), s.data()), 0);
  return p;
}

Point add(const Point& p, const Point& q) {
  Point r;
  EXPECT_EQ(crypto_core_ed25519_add(r.data(), p.data(), q.data()), 0);
  return r;
}

Scalar small_scalar(uint8_t v) {
  Scalar s{};
  s[0] = v;
  return s;
}

const Point kNeutral = hexa<32>("0100000000000000000000000000000000000000000000000000000000000000");
// The order-8 points (libsodium's small-order list), checked below.
const Point kOrder8a = hexa<32>("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
const Point kOrder8b = hexa<32>("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");

Point with_sign_bit(Point p) {
  p[31] |= 0x80;
  return p;
}

// A message for which k is a multiple of 8, so that k·T vanishes for every
// small-order T.
std::vector<uint8_t> message_with_k_mod8_zero(const Point& r, const Point& a) {
  for (int i = 0;; ++i) {
    auto msg = testing::vec("strict-" + std::to_string(i));
    if (challenge(r, a, msg)[0] % 8 == 0) return msg;
  }
}

// A key that is a valid point encoding of large order, with its discrete log.
struct TestKey {
  Scalar a;
  Point a_point;
};

TestKey test_key() {
  TestKey k;
  crypto_core_ed25519_scalar_random(k.a.data());
  k.a_point = base_times(k.a);
  return k;
}

// S = r + k·a for the key point `a_point` (which need not equal a·B).
Scalar response(const Scalar& r, const Scalar& k, const Scalar& a) {
  Scalar ka, s;
  crypto_core_ed25519_scalar_mul(ka.data(), k.data(), a.data());
  crypto_core_ed25519_scalar_add(s.data(), r.data(), ka.data());
  return s;
}

// Adds L to a reduced scalar (little-endian), giving a non-canonical S.
Scalar plus_group_order(const Scalar& s) {
  const Scalar l = hexa<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  Scalar out;
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    const unsigned v = unsigned{s[i]} + l[i] + carry;
    out[i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  return out;
}

TEST(Ed25519, SmallOrderConstantsAreOfOrderEight) {
  for (const Point& p : {kOrder8a, kOrder8b}) {
    const Point p2 = add(p, p), p4 = add(p2, p2), p8 = add(p4, p4);
    EXPECT_NE(p4, kNeutral);
    EXPECT_EQ(p8, kNeutral);
  }
}

// One table for the strictness rules. Each refused row is built so that it
// satisfies S·B − k·A = R as points (a lax verifier would accept it); only
// the rule it names makes it fail.
TEST(Ed25519, StrictVerificationTable) {
  struct Case {
    Point pub;
    std::vector<uint8_t> msg;
    std::vector<uint8_t> sig;
  };
  const TestKey key = test_key();
  Scalar r;
  crypto_core_ed25519_scalar_random(r.data());
  const Point r_point = base_times(r);
  const auto msg = testing::vec("strictness");

  auto honest = [&](const Point& pub) {
    return Case{pub, msg, join(r_point, response(r, challenge(r_point, pub, msg), key.a))};
  };
  // With a small-order key T, R = B and S = 1 pass the equation whenever k·T
  // vanishes.
  auto small_order_key = [&](const Point& t) {
    const Point b = base_times(small_scalar(1));
    auto m = message_with_k_mod8_zero(b, t);
    return Case{t, m, join(b, small_scalar(1))};
  };
  const Point p_minus_1 =
      hexa<32>("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const Point p_plus_0 =
      hexa<32>("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const Point p_plus_1 =
      hexa<32>("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const Point zero{};

  struct Row {
    const char* name;
    std::function<Case()> build;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"honest signature", [&] { return honest(key.a_point); }, true},
      {"63-byte signature (valid prefix)",
       [&] {
         auto c = honest(key.a_point);
         c.sig.pop_back();
         return c;
       },
       false},
      {"65-byte signature (valid + 1 byte)",
       [&] {
         auto c = honest(key.a_point);
         c.sig.push_back(0);
         return c;
       },
       false},
      {"empty signature",
       [&] {
         return Case{key.a_point, msg, {}};
       },
       false},
      {"non-canonical S (S + L)",
       [&] {
         auto c = honest(key.a_point);
         Scalar s;
         std::copy(c.sig.begin() + 32, c.sig.end(), s.begin());
         return Case{key.a_point, msg, join(r_point, plus_group_order(s))};
       },
       false},
      {"small-order R (neutral), S = k·a",
       [&] {
         return Case{
             key.a_point, msg,
             join(kNeutral, response(Scalar{}, challenge(kNeutral, key.a_point, msg), key.a))};
       },
       false},
      {"neutral key 01 00..00", [&] { return small_order_key(kNeutral); }, false},
      {"order-2 key (y = -1)", [&] { return small_order_key(p_minus_1); }, false},
      {"order-4 key (y = 0)", [&] { return small_order_key(zero); }, false},
      {"order-4 key (y = 0, sign bit)", [&] { return small_order_key(with_sign_bit(zero)); },
       false},
      {"order-8 key a", [&] { return small_order_key(kOrder8a); }, false},
      {"order-8 key a (sign bit)", [&] { return small_order_key(with_sign_bit(kOrder8a)); }, false},
      {"order-8 key b", [&] { return small_order_key(kOrder8b); }, false},
      {"order-8 key b (sign bit)", [&] { return small_order_key(with_sign_bit(kOrder8b)); }, false},
      {"non-canonical key y = p (0)", [&] { return small_order_key(p_plus_0); }, false},
      {"non-canonical key y = p + 1 (1)", [&] { return small_order_key(p_plus_1); }, false},
      {"key that is not a point",
       [&] {
         // The first y >= 2 that is off the curve (none of 0, 1, -1 and the
         // order-8 values lie in that range).
         Point y{};
         for (uint8_t v = 2;; ++v) {
           y[0] = v;
           if (crypto_core_ed25519_is_valid_point(y.data()) == 0) break;
         }
         return Case{y, msg, honest(key.a_point).sig};
       },
       false},
      {"mixed-order key A + T8 with k ≡ 0 mod 8 (large order: accepted)",
       [&] {
         const Point mixed = add(key.a_point, kOrder8a);
         auto m = message_with_k_mod8_zero(r_point, mixed);
         return Case{mixed, m, join(r_point, response(r, challenge(r_point, mixed, m), key.a))};
       },
       true},
      {"other message",
       [&] {
         auto c = honest(key.a_point);
         c.msg.push_back('!');
         return c;
       },
       false},
      {"flipped bit in R",
       [&] {
         auto c = honest(key.a_point);
         c.sig[3] ^= 0x10;
         return c;
       },
       false},
      {"flipped bit in S",
       [&] {
         auto c = honest(key.a_point);
         c.sig[40] ^= 0x01;
         return c;
       },
       false},
      {"all-zero signature",
       [&] {
         return Case{key.a_point, msg, std::vector<uint8_t>(64)};
       },
       false},
  };
  for (const auto& row : rows) {
    const Case c = row.build();
    EXPECT_EQ(verify_ed25519(c.pub, c.msg, c.sig), row.accepted) << row.name;
  }
}

TEST(Ed25519, MalformedInputsNeverCrash) {
  Ed25519Seed seed{};
  const auto pub = ed25519_public(seed);
  for (size_t len = 0; len < 130; ++len) {
    std::vector<uint8_t> sig(len, 0xff);
    EXPECT_FALSE(verify_ed25519(pub, bytes_of("x"), sig));
  }
  Point all_ff;
  all_ff.fill(0xff);
  EXPECT_FALSE(verify_ed25519(all_ff, bytes_of("x"), std::vector<uint8_t>(64, 0)));
}

}  // namespace
}  // namespace quorvane::crypto

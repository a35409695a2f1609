#include "crypto/shamir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace quorvane::crypto {
namespace {

using internal::gf_inv;
using internal::gf_mul;

Dek test_key() {
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(0xA0 ^ (i * 7));
  return Dek::from_bytes(b);
}

TEST(Gf256, AesFieldArithmetic) {
  // FIPS 197 section 4.2 examples and the inverse of 0x53.
  EXPECT_EQ(gf_mul(0x57, 0x83), 0xC1);
  EXPECT_EQ(gf_mul(0x57, 0x13), 0xFE);
  EXPECT_EQ(gf_inv(0x53), 0xCA);
  for (int a = 1; a < 256; ++a) {
    EXPECT_EQ(gf_mul(static_cast<uint8_t>(a), gf_inv(static_cast<uint8_t>(a))), 1) << a;
  }
}

TEST(Shamir, SplitRefusesBadThresholds) {
  struct Row {
    uint8_t n, t;
  };
  for (Row row : {Row{3, 0}, Row{3, 4}, Row{0, 0}, Row{0, 1}, Row{1, 2}}) {
    auto r = split_dek(test_key(), row.n, row.t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ShamirError{ShamirError::Kind::kInvalidThreshold, row.n, row.t}));
  }
  EXPECT_EQ((ShamirError{ShamirError::Kind::kInvalidThreshold, 3, 4}).message(),
            "invalid (n=3, t=4): need 1 <= t <= n");
  EXPECT_EQ((ShamirError{ShamirError::Kind::kNoShares}).message(), "no shares to combine");
  EXPECT_EQ((ShamirError{ShamirError::Kind::kBadShareCoordinates}).message(),
            "shares must have distinct, non-zero x-coordinates");
  EXPECT_EQ((ShamirError{ShamirError::Kind::kInvalidThreshold, 3, 0}).debug(),
            "InvalidThreshold { n: 3, t: 0 }");
}

TEST(Shamir, MaximalSplitHasEveryCoordinate) {
  auto shares = split_dek(test_key(), 255, 255);
  ASSERT_TRUE(shares);
  ASSERT_EQ(shares->size(), 255u);
  for (size_t i = 0; i < 255; ++i) EXPECT_EQ((*shares)[i].x, i + 1);
  EXPECT_TRUE(*combine_shares(*shares) == test_key());
}

TEST(Shamir, ThresholdOneSharesAreTheKey) {
  auto a = split_dek(test_key(), 4, 1);
  auto b = split_dek(test_key(), 4, 1);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*a)[i].y, test_key().bytes());
    EXPECT_EQ((*a)[i].y, (*b)[i].y);
    EXPECT_TRUE(*combine_shares(std::span(&(*a)[i], 1)) == test_key());
  }
  auto c = split_dek(test_key(), 4, 2);
  auto d = split_dek(test_key(), 4, 2);
  EXPECT_NE((*c)[0].y, (*d)[0].y);
}

// For every n up to 6 and every t, every subset of shares, in two orders:
// at least t shares give the key, fewer give something else.
TEST(Shamir, EverySubsetOfEverySmallSplit) {
  const Dek key = test_key();
  for (uint8_t n = 1; n <= 6; ++n) {
    for (uint8_t t = 1; t <= n; ++t) {
      auto shares = split_dek(key, n, t);
      ASSERT_TRUE(shares);
      for (unsigned mask = 1; mask < (1u << n); ++mask) {
        std::vector<DekShare> subset;
        for (unsigned i = 0; i < n; ++i) {
          if (mask & (1u << i)) subset.push_back((*shares)[i]);
        }
        for (int order = 0; order < 2; ++order) {
          if (order == 1) std::reverse(subset.begin(), subset.end());
          auto got = combine_shares(subset);
          ASSERT_TRUE(got);
          const bool enough = subset.size() >= t;
          EXPECT_EQ(*got == key, enough) << "n=" << int(n) << " t=" << int(t) << " mask=" << mask;
          auto checked = combine_shares_checked(subset, t);
          EXPECT_EQ(checked.has_value(), enough);
          if (checked) {
            EXPECT_TRUE(*checked == key);
          }
          if (!enough) {
            EXPECT_EQ(checked.error().kind, ShamirError::Kind::kNotEnoughShares);
          }
        }
      }
    }
  }
}

TEST(Shamir, FiveThreeEveryPermutationOfEveryTriple) {
  const Dek key = test_key();
  auto shares = *split_dek(key, 5, 3);
  for (int a = 0; a < 5; ++a) {
    for (int b = 0; b < 5; ++b) {
      for (int c = 0; c < 5; ++c) {
        if (a == b || b == c || a == c) continue;
        const std::vector<DekShare> s = {shares[a], shares[b], shares[c]};
        EXPECT_TRUE(*combine_shares(s) == key) << a << b << c;
      }
    }
  }
}

TEST(Shamir, CombineRefusesBadCoordinatesEvenWithEnoughShares) {
  auto shares = *split_dek(test_key(), 5, 2);
  EXPECT_EQ(combine_shares({}).error().kind, ShamirError::Kind::kNoShares);
  auto dup = shares;
  dup.push_back(shares[0]);
  EXPECT_EQ(combine_shares(dup).error().kind, ShamirError::Kind::kBadShareCoordinates);
  auto zero = shares;
  zero[4].x = 0;
  EXPECT_EQ(combine_shares(zero).error().kind, ShamirError::Kind::kBadShareCoordinates);
  EXPECT_EQ(combine_shares_checked(zero, 2).error().kind, ShamirError::Kind::kBadShareCoordinates);
}

// A corrupt share (one flipped bit anywhere) among more than t shares is
// refused by the checked form instead of giving a wrong key.
TEST(Shamir, CheckedCombineRefusesACorruptShare) {
  const Dek key = test_key();
  auto shares = *split_dek(key, 5, 3);
  for (size_t which = 0; which < 5; ++which) {
    for (size_t byte : {0u, 17u, 31u}) {
      auto bad = shares;
      bad[which].y[byte] ^= 0x04;
      auto r = combine_shares_checked(bad, 3);
      ASSERT_FALSE(r) << which << " " << byte;
      EXPECT_EQ(r.error(), (ShamirError{ShamirError::Kind::kInconsistentShares, 0, 3}));
      EXPECT_FALSE(*combine_shares(bad) == key);  // the unchecked form is fooled
    }
  }
  // Shares of another split of the same key are inconsistent too.
  auto other = *split_dek(key, 5, 3);
  std::vector<DekShare> mixed = {shares[0], shares[1], shares[2], other[3]};
  EXPECT_EQ(combine_shares_checked(mixed, 3).error().kind, ShamirError::Kind::kInconsistentShares);
}

TEST(Shamir, DestroyedShareIsWiped) {
  alignas(DekShare) unsigned char storage[sizeof(DekShare)];
  auto* s = new (storage) DekShare((*split_dek(test_key(), 2, 1))[1]);
  ASSERT_EQ(s->x, 2);
  s->~DekShare();
  unsigned char zeros[33] = {};
  EXPECT_EQ(std::memcmp(storage, zeros, 33), 0);
}

}  // namespace
}  // namespace quorvane::crypto

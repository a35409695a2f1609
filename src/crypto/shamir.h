// Shamir key shares over GF(2^8) (the AES field, 0x11B) for t-of-n custody of
// a data key: 32 independent polynomials of degree t - 1 that share their
// x-coordinates; the key is their value at 0.
//
//   auto shares = split_dek(dek, 5, 3);                 // x = 1..5
//   auto key = combine_shares({(*shares)[0], (*shares)[3], (*shares)[4]});
//   auto checked = combine_shares_checked(all_five, 3);  // also refuses a corrupt share
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "crypto/dek.h"

namespace quorvane::crypto {

// One share; all 33 bytes are wiped when it is destroyed.
struct DekShare {
  std::array<uint8_t, 32> y{};  // byte i: polynomial i at x
  uint8_t x = 0;                // 1..255, never 0

  DekShare() = default;
  DekShare(const DekShare&) = default;
  DekShare& operator=(const DekShare&) = default;
  ~DekShare();
  bool operator==(const DekShare&) const = default;
};

struct ShamirError {
  enum class Kind : uint8_t {
    kInvalidThreshold,     // "invalid (n={n}, t={t}): need 1 <= t <= n"
    kNoShares,             // "no shares to combine"
    kBadShareCoordinates,  // "shares must have distinct, non-zero x-coordinates"
    kNotEnoughShares,      // "not enough shares: {n} given, {t} needed"
    kInconsistentShares,   // "shares do not lie on one polynomial of degree below {t}"
  };
  Kind kind = Kind::kNoShares;
  uint8_t n = 0;  // kInvalidThreshold: share count; kNotEnoughShares: shares given
  uint8_t t = 0;

  std::string message() const;
  std::string debug() const;
  bool operator==(const ShamirError&) const = default;
};

// n shares with x = 1..n in order; InvalidThreshold unless 1 <= t <= n.
std::expected<std::vector<DekShare>, ShamirError> split_dek(const Dek& dek, uint8_t n, uint8_t t);

// Interpolates every given share at 0. NoShares for an empty list;
// BadShareCoordinates for x = 0 or a repeated x. Fewer than t shares give an
// unrelated key without error: callers that know t use the checked form.
std::expected<Dek, ShamirError> combine_shares(std::span<const DekShare> shares);

// combine_shares for a caller that knows the threshold: NotEnoughShares when
// fewer than t shares are given, and, when more than t are given, every
// extra share must lie on the polynomial through the first t
// (InconsistentShares otherwise, so a corrupt share is refused instead of
// yielding a wrong key). With exactly t shares the format has no room for a
// check.
std::expected<Dek, ShamirError> combine_shares_checked(std::span<const DekShare> shares, uint8_t t);

namespace internal {
uint8_t gf_mul(uint8_t a, uint8_t b);
uint8_t gf_inv(uint8_t a);
}  // namespace internal

}  // namespace quorvane::crypto

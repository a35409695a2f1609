#include "crypto/shamir.h"

#include <fmt/format.h>
#include <sodium.h>

#include "crypto/random_bytes.h"

namespace quorvane::crypto {

namespace internal {

// Carry-less multiply reduced by 0x11B, without branches on the operands.
uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  for (int i = 0; i < 8; ++i) {
    p ^= static_cast<uint8_t>(-(b & 1) & a);
    const uint8_t hi = static_cast<uint8_t>(-(a >> 7));
    a = static_cast<uint8_t>((a << 1) ^ (hi & 0x1B));
    b >>= 1;
  }
  return p;
}

// a^254 (the inverse of a non-zero a).
uint8_t gf_inv(uint8_t a) {
  uint8_t result = 1, base = a;
  for (int e = 254; e > 0; e >>= 1) {
    if (e & 1) result = gf_mul(result, base);
    base = gf_mul(base, base);
  }
  return result;
}

}  // namespace internal

namespace {

using internal::gf_inv;
using internal::gf_mul;

bool coordinates_ok(std::span<const DekShare> shares) {
  std::array<bool, 256> seen{};
  for (const DekShare& s : shares) {
    if (s.x == 0 || seen[s.x]) return false;
    seen[s.x] = true;
  }
  return true;
}

// The interpolation of `shares` evaluated at `at`.
std::array<uint8_t, 32> interpolate(std::span<const DekShare> shares, uint8_t at) {
  std::array<uint8_t, 32> out{};
  for (size_t j = 0; j < shares.size(); ++j) {
    // L_j(at) = prod_{k != j} (at - x_k) / (x_j - x_k); subtraction is XOR.
    uint8_t basis = 1;
    for (size_t k = 0; k < shares.size(); ++k) {
      if (k == j) continue;
      basis = gf_mul(basis, gf_mul(static_cast<uint8_t>(at ^ shares[k].x),
                                   gf_inv(static_cast<uint8_t>(shares[j].x ^ shares[k].x))));
    }
    for (size_t i = 0; i < 32; ++i) out[i] ^= gf_mul(shares[j].y[i], basis);
  }
  return out;
}

Dek to_dek(std::array<uint8_t, 32>& bytes) {
  Dek d = Dek::from_bytes(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return d;
}

}  // namespace

DekShare::~DekShare() {
  sodium_memzero(y.data(), y.size());
  sodium_memzero(&x, 1);
}

std::string ShamirError::message() const {
  switch (kind) {
    case Kind::kInvalidThreshold:
      return fmt::format("invalid (n={}, t={}): need 1 <= t <= n", n, t);
    case Kind::kNoShares:
      return "no shares to combine";
    case Kind::kBadShareCoordinates:
      return "shares must have distinct, non-zero x-coordinates";
    case Kind::kNotEnoughShares:
      return fmt::format("not enough shares: {} given, {} needed", n, t);
    case Kind::kInconsistentShares:
      return fmt::format("shares do not lie on one polynomial of degree below {}", t);
  }
  return "no shares to combine";
}

std::string ShamirError::debug() const {
  switch (kind) {
    case Kind::kInvalidThreshold:
      return fmt::format("InvalidThreshold {{ n: {}, t: {} }}", n, t);
    case Kind::kNoShares:
      return "NoShares";
    case Kind::kBadShareCoordinates:
      return "BadShareCoordinates";
    case Kind::kNotEnoughShares:
      return fmt::format("NotEnoughShares {{ given: {}, t: {} }}", n, t);
    case Kind::kInconsistentShares:
      return fmt::format("InconsistentShares {{ t: {} }}", t);
  }
  return "NoShares";
}

std::expected<std::vector<DekShare>, ShamirError> split_dek(const Dek& dek, uint8_t n, uint8_t t) {
  if (t < 1 || t > n)
    return std::unexpected(ShamirError{ShamirError::Kind::kInvalidThreshold, n, t});
  // coeffs[0] is the key; coeffs[1..t-1] are fresh random bytes.
  std::vector<std::array<uint8_t, 32>> coeffs(t);
  coeffs[0] = dek.bytes();
  for (size_t k = 1; k < t; ++k) fill_random_bytes(coeffs[k]);
  std::vector<DekShare> shares(n);
  for (unsigned xi = 1; xi <= n; ++xi) {
    DekShare& s = shares[xi - 1];
    s.x = static_cast<uint8_t>(xi);
    for (size_t i = 0; i < 32; ++i) {
      uint8_t y = coeffs[t - 1][i];
      for (size_t k = t - 1; k-- > 0;) y = static_cast<uint8_t>(gf_mul(y, s.x) ^ coeffs[k][i]);
      s.y[i] = y;
    }
  }
  for (auto& c : coeffs) sodium_memzero(c.data(), c.size());
  return shares;
}

std::expected<Dek, ShamirError> combine_shares(std::span<const DekShare> shares) {
  if (shares.empty()) return std::unexpected(ShamirError{ShamirError::Kind::kNoShares});
  if (!coordinates_ok(shares)) {
    return std::unexpected(ShamirError{ShamirError::Kind::kBadShareCoordinates});
  }
  auto key = interpolate(shares, 0);
  return to_dek(key);
}

std::expected<Dek, ShamirError> combine_shares_checked(std::span<const DekShare> shares,
                                                       uint8_t t) {
  if (shares.empty()) return std::unexpected(ShamirError{ShamirError::Kind::kNoShares});
  if (!coordinates_ok(shares)) {
    return std::unexpected(ShamirError{ShamirError::Kind::kBadShareCoordinates});
  }
  if (t < 1 || shares.size() < t) {
    return std::unexpected(
        ShamirError{ShamirError::Kind::kNotEnoughShares, static_cast<uint8_t>(shares.size()), t});
  }
  const auto base = shares.first(t);
  for (const DekShare& extra : shares.subspan(t)) {
    auto expected = interpolate(base, extra.x);
    const bool same = sodium_memcmp(expected.data(), extra.y.data(), 32) == 0;
    sodium_memzero(expected.data(), expected.size());
    if (!same) return std::unexpected(ShamirError{ShamirError::Kind::kInconsistentShares, 0, t});
  }
  auto key = interpolate(base, 0);
  return to_dek(key);
}

}  // namespace quorvane::crypto

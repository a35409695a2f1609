// X25519 key pairs and the low-order key test.
//
// A node keeps one long-lived Keypair as its key-exchange key; the
// coordinator and clients keep their own; short-lived pairs are drawn per
// request. The secret is wiped when the value is destroyed.
//
//   Keypair kp = Keypair::generate();
//   Keypair same = Keypair::from_secret_bytes(kp.secret);  // same.public_key == kp.public_key
//   if (is_degenerate_pubkey(peer_key)) { /* refuse: any DH with it is all zeros */ }
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace quorvane::crypto {

using X25519Public = std::array<uint8_t, 32>;

struct Keypair {
  // The secret as drawn or supplied; every Diffie-Hellman clamps it first.
  std::array<uint8_t, 32> secret{};
  // X25519(secret, 9): the Montgomery u-coordinate, little-endian.
  X25519Public public_key{};

  // A key pair whose secret is 32 fresh random bytes (fatal if the source fails).
  static Keypair generate();
  // The key pair of a given secret (a persisted key-exchange key).
  static Keypair from_secret_bytes(std::span<const uint8_t, 32> secret);

  Keypair() = default;
  Keypair(const Keypair&) = default;
  Keypair& operator=(const Keypair&) = default;
  ~Keypair();

  // "Keypair { public_key: <hex>, secret: <redacted> }"
  std::string debug() const;
};

// True when `key`, read as an X25519 public key, has small order (on the
// curve or its twist, non-canonical encodings included), so that any
// Diffie-Hellman with it gives the all-zero shared secret.
bool is_degenerate_pubkey(std::span<const uint8_t, 32> key);

// X25519 of `secret` (clamped) and `peer`; false when the result is all
// zeros. `out` is written either way.
bool x25519(std::span<const uint8_t, 32> secret, std::span<const uint8_t, 32> peer,
            std::span<uint8_t, 32> out);

}  // namespace quorvane::crypto

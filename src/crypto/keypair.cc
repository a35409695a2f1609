#include "crypto/keypair.h"

#include <sodium.h>

#include <algorithm>

#include "base/hex.h"
#include "crypto/random_bytes.h"
#include "crypto/sodium_init.h"

namespace quorvane::crypto {

Keypair Keypair::generate() {
  Keypair kp;
  fill_random_bytes(kp.secret);
  internal::ensure_sodium();
  crypto_scalarmult_curve25519_base(kp.public_key.data(), kp.secret.data());
  return kp;
}

Keypair Keypair::from_secret_bytes(std::span<const uint8_t, 32> secret) {
  Keypair kp;
  std::copy(secret.begin(), secret.end(), kp.secret.begin());
  internal::ensure_sodium();
  crypto_scalarmult_curve25519_base(kp.public_key.data(), kp.secret.data());
  return kp;
}

Keypair::~Keypair() { sodium_memzero(secret.data(), secret.size()); }

std::string Keypair::debug() const {
  return "Keypair { public_key: " + hex_encode(public_key) + ", secret: <redacted> }";
}

bool x25519(std::span<const uint8_t, 32> secret, std::span<const uint8_t, 32> peer,
            std::span<uint8_t, 32> out) {
  internal::ensure_sodium();
  // libsodium clamps the scalar, masks the top bit of u, and answers -1 for
  // a blacklisted small-order u (leaving `out` unwritten) or an all-zero result.
  std::fill(out.begin(), out.end(), 0);
  return crypto_scalarmult_curve25519(out.data(), secret.data(), peer.data()) == 0;
}

bool is_degenerate_pubkey(std::span<const uint8_t, 32> key) {
  // A fixed scalar that clamps to a multiple of 8: every small-order input
  // maps to zero and no input of large order does.
  std::array<uint8_t, 32> scalar;
  scalar.fill(0x01);
  std::array<uint8_t, 32> out{};
  const bool nonzero = x25519(scalar, key, out);
  const bool degenerate = !nonzero || sodium_is_zero(out.data(), out.size()) == 1;
  sodium_memzero(scalar.data(), scalar.size());
  sodium_memzero(out.data(), out.size());
  return degenerate;
}

}  // namespace quorvane::crypto

#include "crypto/ed25519.h"

#include <sodium.h>

#include "crypto/sodium_init.h"

namespace quorvane::crypto {

namespace {

// The expanded key (seed then public key); cleared on every path out.
struct ExpandedKey {
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  Ed25519Public pk{};
  explicit ExpandedKey(std::span<const uint8_t, 32> seed) {
    internal::ensure_sodium();
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  }
  ~ExpandedKey() { sodium_memzero(sk.data(), sk.size()); }
  ExpandedKey(const ExpandedKey&) = delete;
  ExpandedKey& operator=(const ExpandedKey&) = delete;
};

}  // namespace

Ed25519Signature sign_ed25519(std::span<const uint8_t, 32> seed, std::span<const uint8_t> msg) {
  ExpandedKey key(seed);
  Ed25519Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), key.sk.data());
  return sig;
}

Ed25519Public ed25519_public(std::span<const uint8_t, 32> seed) {
  ExpandedKey key(seed);
  return key.pk;
}

bool verify_ed25519(std::span<const uint8_t, 32> public_key, std::span<const uint8_t> msg,
                    std::span<const uint8_t> sig) {
  if (sig.size() != crypto_sign_BYTES) return false;
  internal::ensure_sodium();
  // libsodium's detached verification (built without ED25519_COMPAT) refuses
  // a non-canonical or small-order key, S >= L and a small-order R, and then
  // compares the canonical encoding of S·B − k·A with R byte for byte, which
  // also refuses a non-canonical R. The strictness table in the tests holds
  // it to that.
  return crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), public_key.data()) == 0;
}

}  // namespace quorvane::crypto

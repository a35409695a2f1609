#include "crypto/box.h"

#include <sodium.h>

#include <algorithm>

#include "crypto/random_bytes.h"
#include "crypto/sodium_init.h"

namespace quorvane::crypto {

namespace {

// A 32-byte key that is wiped on every path out.
struct WipedKey {
  std::array<uint8_t, 32> k{};
  ~WipedKey() { sodium_memzero(k.data(), k.size()); }
};

}  // namespace

namespace internal {

bool box_beforenm(std::span<const uint8_t, 32> secret, std::span<const uint8_t, 32> peer,
                  std::span<uint8_t, 32> key) {
  ensure_sodium();
  // X25519 then HSalsa20 with 16 zero bytes of input; -1 when the shared
  // secret is all zeros (a low-order peer key).
  if (crypto_box_beforenm(key.data(), peer.data(), secret.data()) != 0) {
    sodium_memzero(key.data(), key.size());
    return false;
  }
  return true;
}

std::vector<uint8_t> box_seal_afternm(std::span<const uint8_t, 32> key,
                                      std::span<const uint8_t, kBoxNonceLen> nonce,
                                      std::span<const uint8_t> plaintext) {
  std::vector<uint8_t> out(plaintext.size() + kBoxTagLen);
  crypto_box_easy_afternm(out.data(), plaintext.data(), plaintext.size(), nonce.data(), key.data());
  return out;
}

std::expected<std::vector<uint8_t>, CryptoError> box_open_afternm(
    std::span<const uint8_t, 32> key, std::span<const uint8_t, kBoxNonceLen> nonce,
    std::span<const uint8_t> box) {
  if (box.size() < kBoxTagLen) return std::unexpected(CryptoError::open());
  std::vector<uint8_t> out(box.size() - kBoxTagLen);
  if (crypto_box_open_easy_afternm(out.data(), box.data(), box.size(), nonce.data(), key.data()) !=
      0) {
    return std::unexpected(CryptoError::open());
  }
  return out;
}

}  // namespace internal

std::expected<SealedBox, CryptoError> seal(const Keypair& sender,
                                           std::span<const uint8_t, 32> recipient_public,
                                           std::span<const uint8_t> plaintext) {
  if (is_degenerate_pubkey(recipient_public)) {
    return std::unexpected(CryptoError::degenerate_recipient_key());
  }
  WipedKey key;
  if (!internal::box_beforenm(sender.secret, recipient_public, key.k)) {
    return std::unexpected(CryptoError::seal());
  }
  SealedBox out;
  fill_random_bytes(out.nonce);
  out.box = internal::box_seal_afternm(key.k, out.nonce, plaintext);
  return out;
}

std::expected<std::vector<uint8_t>, CryptoError> open(const Keypair& recipient,
                                                      std::span<const uint8_t, 32> sender_public,
                                                      std::span<const uint8_t, kBoxNonceLen> nonce,
                                                      std::span<const uint8_t> box) {
  if (box.size() < kBoxTagLen) return std::unexpected(CryptoError::open());
  WipedKey key;
  if (!internal::box_beforenm(recipient.secret, sender_public, key.k)) {
    return std::unexpected(CryptoError::open());
  }
  return internal::box_open_afternm(key.k, nonce, box);
}

std::expected<WrappedDekParts, CryptoError> wrap_dek_for(
    const Keypair& sender, std::span<const uint8_t, 32> recipient_public, const Dek& dek) {
  auto b = seal(sender, recipient_public, dek.bytes());
  if (!b) return std::unexpected(b.error());
  return WrappedDekParts{sender.public_key, b->nonce, std::move(b->box)};
}

std::expected<Dek, CryptoError> unwrap_dek(const Keypair& recipient,
                                           std::span<const uint8_t, 32> sender_public,
                                           std::span<const uint8_t, kBoxNonceLen> nonce,
                                           std::span<const uint8_t> wrapped) {
  auto plain = open(recipient, sender_public, nonce, wrapped);
  if (!plain) return std::unexpected(plain.error());
  std::vector<uint8_t> bytes = std::move(*plain);
  if (bytes.size() != Dek::kLen) {
    sodium_memzero(bytes.data(), bytes.size());
    return std::unexpected(CryptoError::open());
  }
  Dek dek = Dek::from_bytes(std::span<const uint8_t, Dek::kLen>(bytes.data(), Dek::kLen));
  sodium_memzero(bytes.data(), bytes.size());
  return dek;
}

}  // namespace quorvane::crypto

#include "crypto/aead.h"

#include <sodium.h>

#include "crypto/sodium_init.h"

namespace quorvane::crypto {

std::vector<uint8_t> chacha20poly1305_seal(std::span<const uint8_t, 32> key, const AeadNonce& nonce,
                                           std::span<const uint8_t> aad,
                                           std::span<const uint8_t> plaintext) {
  internal::ensure_sodium();
  std::vector<uint8_t> out(plaintext.size() + kAeadTagLen);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(),
                                            aad.data(), aad.size(), nullptr, nonce.data(),
                                            key.data());
  out.resize(static_cast<size_t>(len));
  return out;
}

std::expected<std::vector<uint8_t>, CryptoError> chacha20poly1305_open(
    std::span<const uint8_t, 32> key, const AeadNonce& nonce, std::span<const uint8_t> aad,
    std::span<const uint8_t> ciphertext) {
  internal::ensure_sodium();
  if (ciphertext.size() < kAeadTagLen) return std::unexpected(CryptoError::open());
  std::vector<uint8_t> out(ciphertext.size() - kAeadTagLen);
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ciphertext.data(),
                                                ciphertext.size(), aad.data(), aad.size(),
                                                nonce.data(), key.data()) != 0) {
    return std::unexpected(CryptoError::open());
  }
  out.resize(static_cast<size_t>(len));
  return out;
}

}  // namespace quorvane::crypto

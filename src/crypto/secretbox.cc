#include "crypto/secretbox.h"

#include <sodium.h>

#include "crypto/random_bytes.h"
#include "crypto/sodium_init.h"

namespace quorvane::crypto {

std::expected<std::vector<uint8_t>, CryptoError> secretbox_seal_framed(
    std::span<const uint8_t, 32> key, std::span<const uint8_t> plaintext) {
  internal::ensure_sodium();
  std::vector<uint8_t> frame(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                             plaintext.size());
  fill_random_bytes(std::span(frame).first(crypto_secretbox_NONCEBYTES));
  if (crypto_secretbox_easy(frame.data() + crypto_secretbox_NONCEBYTES, plaintext.data(),
                            plaintext.size(), frame.data(), key.data()) != 0) {
    return std::unexpected(CryptoError::seal());
  }
  return frame;
}

std::expected<std::vector<uint8_t>, CryptoError> secretbox_open_framed(
    std::span<const uint8_t, 32> key, std::span<const uint8_t> frame) {
  internal::ensure_sodium();
  if (frame.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return std::unexpected(CryptoError::open());
  }
  const size_t clen = frame.size() - crypto_secretbox_NONCEBYTES;
  std::vector<uint8_t> out(clen - crypto_secretbox_MACBYTES);
  if (crypto_secretbox_open_easy(out.data(), frame.data() + crypto_secretbox_NONCEBYTES, clen,
                                 frame.data(), key.data()) != 0) {
    return std::unexpected(CryptoError::open());
  }
  return out;
}

}  // namespace quorvane::crypto

// ChaCha20-Poly1305 (RFC 8439) with a 12-byte nonce; the 16-byte tag follows
// the ciphertext. The frame ciphers of tensor and serve sessions use it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crypto/crypto_error.h"

namespace quorvane::crypto {

inline constexpr size_t kAeadTagLen = 16;
using AeadNonce = std::array<uint8_t, 12>;

std::vector<uint8_t> chacha20poly1305_seal(std::span<const uint8_t, 32> key, const AeadNonce& nonce,
                                           std::span<const uint8_t> aad,
                                           std::span<const uint8_t> plaintext);

// Open when the tag does not authenticate the ciphertext and `aad`.
std::expected<std::vector<uint8_t>, CryptoError> chacha20poly1305_open(
    std::span<const uint8_t, 32> key, const AeadNonce& nonce, std::span<const uint8_t> aad,
    std::span<const uint8_t> ciphertext);

// The same cipher into caller buffers: nothing is allocated or cleared.
// `out` may be `in` itself (in place) but must not otherwise overlap it.
// Inputs of any length below 2^38 - 64 bytes (the block counter's reach).
// Seals `in` into `out` (in.size() bytes) and writes the tag into `tag`.
void chacha20poly1305_seal_detached(std::span<const uint8_t, 32> key,
                                    std::span<const uint8_t, 12> nonce,
                                    std::span<const uint8_t> aad, std::span<const uint8_t> in,
                                    uint8_t* out, std::span<uint8_t, kAeadTagLen> tag);

// Decrypts `in` into `out` (in.size() bytes) and checks `tag`; false when it
// does not authenticate, and then `out` has been wiped.
[[nodiscard]] bool chacha20poly1305_open_detached(std::span<const uint8_t, 32> key,
                                                  std::span<const uint8_t, 12> nonce,
                                                  std::span<const uint8_t> aad,
                                                  std::span<const uint8_t> in, uint8_t* out,
                                                  std::span<const uint8_t, kAeadTagLen> tag);

}  // namespace quorvane::crypto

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

}  // namespace quorvane::crypto

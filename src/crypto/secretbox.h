// Framed secretboxes (NaCl crypto_secretbox, XSalsa20-Poly1305) under one
// 32-byte key: nonce (24) | tag (16) | ciphertext. Stored wrapped data keys
// use this layout, so it is a storage format.
//
//   auto frame = secretbox_seal_framed(wrap_key, dek.bytes());
//   auto back = secretbox_open_framed(wrap_key, *frame);
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crypto/crypto_error.h"

namespace quorvane::crypto {

inline constexpr size_t kSecretboxFrameOverhead = 40;

// A frame of plaintext length + 40 bytes under a fresh nonce.
std::expected<std::vector<uint8_t>, CryptoError> secretbox_seal_framed(
    std::span<const uint8_t, 32> key, std::span<const uint8_t> plaintext);

// The plaintext of a frame; Open for a frame shorter than 40 bytes, a wrong
// key or any changed byte.
std::expected<std::vector<uint8_t>, CryptoError> secretbox_open_framed(
    std::span<const uint8_t, 32> key, std::span<const uint8_t> frame);

}  // namespace quorvane::crypto

// Public-key boxes (NaCl crypto_box: X25519, HSalsa20, XSalsa20-Poly1305)
// and wrapped data keys.
//
// A box carries bytes from the holder of one Keypair to the holder of
// another; its nonce travels beside it, and opening needs sender key, nonce
// and bytes. The box bytes are the 16-byte tag, then the ciphertext.
//
//   auto b = seal(sender, recipient.public_key, bytes_of("tokens"));
//   auto plain = open(recipient, sender.public_key, b->nonce, b->box);
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crypto/crypto_error.h"
#include "crypto/dek.h"
#include "crypto/keypair.h"

namespace quorvane::crypto {

inline constexpr size_t kBoxNonceLen = 24;
inline constexpr size_t kBoxTagLen = 16;
using BoxNonce = std::array<uint8_t, kBoxNonceLen>;

struct SealedBox {
  BoxNonce nonce{};
  std::vector<uint8_t> box;  // tag, then ciphertext: plaintext length + 16 bytes
};

// Boxes `plaintext` from `sender` to `recipient_public` under a fresh nonce.
// DegenerateRecipientKey for a low-order recipient key (checked before any
// randomness is drawn); Seal when the encryption cannot proceed.
std::expected<SealedBox, CryptoError> seal(const Keypair& sender,
                                           std::span<const uint8_t, 32> recipient_public,
                                           std::span<const uint8_t> plaintext);

// Opens a box from `sender_public`. Open for a box shorter than 16 bytes, a
// wrong key or nonce, any changed byte, or a low-order sender key.
std::expected<std::vector<uint8_t>, CryptoError> open(const Keypair& recipient,
                                                      std::span<const uint8_t, 32> sender_public,
                                                      std::span<const uint8_t, kBoxNonceLen> nonce,
                                                      std::span<const uint8_t> box);

// A data key boxed for one recipient (the three values a WrappedDek carries).
struct WrappedDekParts {
  X25519Public sender_public{};
  BoxNonce nonce{};
  std::vector<uint8_t> wrapped;  // 48 bytes: tag, then the 32 encrypted key bytes
};

// seal() of the key's 32 bytes, with the sender's public key put in front.
std::expected<WrappedDekParts, CryptoError> wrap_dek_for(
    const Keypair& sender, std::span<const uint8_t, 32> recipient_public, const Dek& dek);

// open() of a wrapped key; a plaintext that is not exactly 32 bytes is Open.
std::expected<Dek, CryptoError> unwrap_dek(const Keypair& recipient,
                                           std::span<const uint8_t, 32> sender_public,
                                           std::span<const uint8_t, kBoxNonceLen> nonce,
                                           std::span<const uint8_t> wrapped);

namespace internal {
// The crypto_box precomputation: HSalsa20 of X25519(secret, peer). False (and
// `key` zeroed) when the Diffie-Hellman is all zeros.
bool box_beforenm(std::span<const uint8_t, 32> secret, std::span<const uint8_t, 32> peer,
                  std::span<uint8_t, 32> key);
// XSalsa20-Poly1305 with a precomputed key, tag first.
std::vector<uint8_t> box_seal_afternm(std::span<const uint8_t, 32> key,
                                      std::span<const uint8_t, kBoxNonceLen> nonce,
                                      std::span<const uint8_t> plaintext);
std::expected<std::vector<uint8_t>, CryptoError> box_open_afternm(
    std::span<const uint8_t, 32> key, std::span<const uint8_t, kBoxNonceLen> nonce,
    std::span<const uint8_t> box);
}  // namespace internal

}  // namespace quorvane::crypto

// VEP-413 signed off-chain messages as the client protocol uses them: the
// signing digest, its verification, the base58 text of account keys, and
// the client's answer to a sign-in challenge.
//
//   auto proof = sign_session_challenge(welcome.auth_challenge, "alice.vyre", seed);
//   if (!proof) log(protocol::kUnsignedChallengeWarning);   // not a sign-in; stay anonymous
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/hash.h"
#include "protocol/client_hello.h"
#include "protocol/session_messages.h"

namespace quorvane::crypto {

namespace vep413 {

// The tag 2^31 + 413 that opens the signed layout.
inline constexpr uint32_t kTag = 2147484061u;

// SHA-256 of: the tag (u32 LE), message (u32 length and bytes), the 32-byte
// nonce, recipient (u32 length and bytes), and the callback URL as one byte
// 0, or 1 followed by its u32 length and bytes.
Digest signing_digest(std::string_view message, std::span<const uint8_t, 32> nonce,
                      std::string_view recipient,
                      const std::optional<std::string>& callback_url = std::nullopt);

// Whether `signature` is a valid Ed25519 signature of the message's
// signing digest by `public_key`.
bool verify(std::span<const uint8_t, 32> public_key, std::string_view message,
            std::span<const uint8_t, 32> nonce, std::string_view recipient,
            const std::optional<std::string>& callback_url, std::span<const uint8_t> signature);

}  // namespace vep413

// Base58 with the Bitcoin alphabet (leading zero bytes as '1').
std::string base58_encode(std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> base58_decode(std::string_view text);

// "ed25519:" and the base58 text of the key.
std::string ed25519_key_text(std::span<const uint8_t, 32> public_key);
// Reads "ed25519:<base58>" or the bare base58 text of 32 bytes.
std::optional<std::array<uint8_t, 32>> parse_ed25519_key_text(std::string_view text);

// The client's owner proof for `challenge`, signed with the account key's
// seed; nothing when the challenge is not the session sign-in text (the
// client then opens its session anonymously and logs
// kUnsignedChallengeWarning). The seed is only borrowed: it is neither kept
// nor copied into the proof.
std::optional<protocol::SessionOwnerProof> sign_session_challenge(
    const protocol::AuthChallenge& challenge, std::string_view account_id,
    std::span<const uint8_t, 32> seed);

// The coordinator's check of a proof against the challenge it issued: a
// 64-byte signature by the proof's key over the challenge's signing digest,
// for the challenge's own nonce.
bool verify_session_owner_proof(const protocol::SessionOwnerProof& proof,
                                const protocol::AuthChallenge& challenge);

}  // namespace quorvane::crypto

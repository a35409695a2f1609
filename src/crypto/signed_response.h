// Signed inference receipts: a hash of what was asked (prompt tokens and the
// sampling preimage), a hash of what was answered (output tokens and how
// generation ended), and an Ed25519 signature over both under the domain tag
// "quorvane.infer.response-sig.v1".
//
//   Digest req = request_hash(prompt, protocol::canonical_preimage(sampling));
//   Digest resp = response_hash(output, /*finished_by_length=*/false);
//   ResponseSignature receipt = sign_response(coordinator_seed, req, resp);
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "crypto/ed25519.h"
#include "crypto/hash.h"

namespace quorvane::crypto {

inline constexpr std::string_view kResponseSigTag = "quorvane.infer.response-sig.v1";
inline constexpr size_t kResponseSignedMessageLen = 94;

struct ResponseSignature {
  Ed25519Signature signature{};
  Ed25519Public public_key{};
  bool operator==(const ResponseSignature&) const = default;
};

// SHA-256 of: count (u32 LE), each prompt token (u32 LE), the preimage's
// length (u32 LE), the preimage.
Digest request_hash(std::span<const uint32_t> prompt_tokens,
                    std::span<const uint8_t> sampling_preimage);

// SHA-256 of: count (u32 LE), each output token (u32 LE), then 0 for "Stop"
// or 1 for "Length".
Digest response_hash(std::span<const uint32_t> output_tokens, bool finished_by_length);

// The 94 signed bytes: the 30-byte tag, the request hash, the response hash.
std::array<uint8_t, kResponseSignedMessageLen> response_signed_message(const Digest& request,
                                                                       const Digest& response);

// Signs the message with the seed and names the seed's public key. Deterministic.
ResponseSignature sign_response(std::span<const uint8_t, 32> seed, const Digest& request,
                                const Digest& response);

}  // namespace quorvane::crypto

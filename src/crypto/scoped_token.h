// Scoped tokens: one secret turned into many independent 64-character hex
// tokens, one per scope (the per-job gateway tokens). Tokens already handed
// out are compared against a fresh derivation, so the derivation is fixed:
// sha256_hex(SHA-256(secret) | 0x1F | scope).
//
//   std::string token = derive_scoped_token(secret, bytes_of(job_id_text));
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::crypto {

std::string derive_scoped_token(std::span<const uint8_t> secret, std::span<const uint8_t> scope);

// Constant-time comparison of a presented token with the expected one.
bool scoped_token_matches(std::string_view presented, std::string_view expected);

}  // namespace quorvane::crypto

// HKDF-SHA256 (RFC 5869), extract then expand.
//
//   std::array<uint8_t, 64> okm;
//   hkdf_sha256(bytes_of("quorvane-tensor-session/v1"), ikm, info, okm);
#pragma once

#include <cstdint>
#include <span>

namespace quorvane::crypto {

// Fills `out` (at most 255 * 32 bytes) with HKDF-SHA256 of the inputs. An
// empty salt is the RFC's default salt (32 zero bytes).
void hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                 std::span<const uint8_t> info, std::span<uint8_t> out);

}  // namespace quorvane::crypto

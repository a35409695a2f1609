// Ed25519 (pure, no context, no prehash) from a 32-byte seed, with strict
// verification for values taken from the network or from files.
//
//   auto sig = sign_ed25519(seed, msg);
//   bool ok = verify_ed25519(ed25519_public(seed), msg, sig);
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace quorvane::crypto {

using Ed25519Seed = std::array<uint8_t, 32>;
using Ed25519Public = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

// The 64-byte signature of `msg` with the key of `seed`; deterministic, never fails.
Ed25519Signature sign_ed25519(std::span<const uint8_t, 32> seed, std::span<const uint8_t> msg);

// The compressed Edwards point of `seed`'s key.
Ed25519Public ed25519_public(std::span<const uint8_t, 32> seed);

// True only when `sig` is exactly 64 bytes and a strict signature of `msg`
// by `public_key`: the key must be a canonical point encoding not of small
// order, S must be below the group order, R must be canonical and not of
// small order, and S·B − k·A must equal R. Every malformed input answers
// false; there is no error path.
bool verify_ed25519(std::span<const uint8_t, 32> public_key, std::span<const uint8_t> msg,
                    std::span<const uint8_t> sig);

}  // namespace quorvane::crypto

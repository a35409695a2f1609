// Sealed shards: a shard's bytes encrypted and authenticated with
// XChaCha20-Poly1305 under the job's data key and bound to the object's store
// URI, in the "OSHD" version-1 layout
//
//   offset 0   "OSHD"
//   offset 4   schema version, u16 LE (always 1 when written)
//   offset 6   24-byte nonce, fresh for every seal
//   offset 30  ciphertext (n bytes)
//   30 + n     16-byte Poly1305 tag
//
// The associated data is store::associated_data(1, uri): a shard copied to
// another store URI does not open there.
//
//   auto sealed = seal_shard(key, uri, plain);          // n + 46 bytes
//   auto back = open_shard(key, uri, *sealed);          // == plain
//
// Whole-buffer, in-place and three-piece forms avoid copying large shards.
// Errors are CryptoError: Seal, Open, MissingShardHeader, UnknownShardSchema,
// UnboundShardSchema.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crypto/crypto_error.h"

namespace quorvane::crypto {

inline constexpr size_t kShardHeaderLen = 30;
inline constexpr size_t kShardNonceLen = 24;
inline constexpr size_t kShardTagLen = 16;
// Header and tag: a sealed shard is its plaintext plus this many bytes.
inline constexpr size_t kShardOverhead = kShardHeaderLen + kShardTagLen;
// Plaintexts must be shorter than this: 2^38 - 64 bytes, the reach of the
// cipher's 32-bit block counter after the block that keys Poly1305.
inline constexpr uint64_t kShardPlainLimit = (uint64_t{1} << 38) - 64;
// Sealed shards must be shorter than this.
inline constexpr uint64_t kShardSealedLimit = kShardPlainLimit + kShardOverhead;

using ShardKey = std::span<const uint8_t, 32>;
using ShardNonce = std::array<uint8_t, kShardNonceLen>;
using ShardTag = std::array<uint8_t, kShardTagLen>;

// Seals `plain` for `uri` under a fresh random nonce; answers plain.size() + 46
// bytes. Seal when the plaintext reaches kShardPlainLimit or the result cannot
// be allocated.
std::expected<std::vector<uint8_t>, CryptoError> seal_shard(ShardKey key,
                                                            std::span<const uint8_t> uri,
                                                            std::span<const uint8_t> plain);

// `buf` holds 30 reserved bytes and then the plaintext; on success it holds
// the sealed shard (header written over the reserved bytes, the rest encrypted
// in place, the tag appended). Seal for a buffer shorter than 30 bytes, a
// plaintext at the limit or a failed growth; on every failure `buf` is left
// empty so that no half-sealed or plain data is passed on.
std::expected<void, CryptoError> seal_shard_in_place(ShardKey key, std::span<const uint8_t> uri,
                                                     std::vector<uint8_t>& buf);

// Writes the header for `nonce` into `header`, encrypts `plain` in place and
// answers the tag, so a writer can send header, ciphertext and tag as three
// pieces. Seal at the length limit, with nothing encrypted.
std::expected<ShardTag, CryptoError> seal_parts(ShardKey key, std::span<const uint8_t> uri,
                                                const ShardNonce& nonce,
                                                std::span<uint8_t, kShardHeaderLen> header,
                                                std::span<uint8_t> plain);

// Opens a sealed shard; answers its plaintext (sealed.size() - 46 bytes) and
// leaves the input unchanged. Checks in order: fewer than 6 bytes or no
// "OSHD": MissingShardHeader; version 2 or more: UnknownShardSchema(version);
// version 0: UnboundShardSchema; fewer than 46 bytes: Open; tag mismatch
// (wrong key, wrong URI, any changed byte): Open.
std::expected<std::vector<uint8_t>, CryptoError> open_shard(ShardKey key,
                                                            std::span<const uint8_t> uri,
                                                            std::span<const uint8_t> sealed);

// As open_shard, but decrypts in place and answers the plaintext inside
// `sealed` (offsets 30 to size - 16). On every failure the whole buffer is
// overwritten with zeros first.
std::expected<std::span<uint8_t>, CryptoError> open_shard_in_place(ShardKey key,
                                                                   std::span<const uint8_t> uri,
                                                                   std::span<uint8_t> sealed);

}  // namespace quorvane::crypto

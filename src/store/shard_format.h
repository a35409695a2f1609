// The header and associated data of sealed shard objects ("OSHD").
//
// A sealed shard is bound to the store URI it was written under: the URI
// enters the AEAD associated data, so a shard copied to another key does not
// open there.
//
//   auto ad = associated_data(1, uri_bytes);   // "OSHD" | ver u16 | len u64 | uri
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvane::store {

inline constexpr uint8_t kShardMagic[4] = {'O', 'S', 'H', 'D'};
// The only shard schema this build writes and reads.
inline constexpr uint16_t kShardSchemaVersion = 1;

// 14 + uri.size() bytes: "OSHD", the version (u16 LE), the URI's length
// (u64 LE), then the URI.
std::vector<uint8_t> associated_data(uint16_t version, std::span<const uint8_t> uri);

// The verdict on a sealed shard's header.
struct ShardFormatError {
  enum class Kind : uint16_t {
    kMissingHeader = 0,  // fewer than 6 bytes, or not "OSHD"
    kUnknownSchema = 1,  // version 2 or more
    kLegacySchema = 2,   // version 0, not bound to its store URI
  };
  Kind kind = Kind::kMissingHeader;
  uint16_t version = 0;
  uint16_t highest = kShardSchemaVersion;

  // "missing shard schema header", "unknown shard schema {v} (this build
  // reads up to {highest})", or "legacy shard schema 0 is not bound to its
  // store URI".
  std::string message() const;
  bool operator==(const ShardFormatError&) const = default;
};

// Checks the 6-byte header at the front of `bytes`.
std::optional<ShardFormatError> check_shard_header(std::span<const uint8_t> bytes);

}  // namespace quorvane::store

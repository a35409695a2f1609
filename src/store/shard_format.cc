#include "store/shard_format.h"

#include <fmt/format.h>

#include <cstring>

#include "base/le_bytes.h"

namespace quorvane::store {

std::vector<uint8_t> associated_data(uint16_t version, std::span<const uint8_t> uri) {
  std::vector<uint8_t> out(14 + uri.size());
  std::memcpy(out.data(), kShardMagic, 4);
  store_le(out.data() + 4, version);
  store_le(out.data() + 6, uint64_t{uri.size()});
  if (!uri.empty()) std::memcpy(out.data() + 14, uri.data(), uri.size());
  return out;
}

std::string ShardFormatError::message() const {
  switch (kind) {
    case Kind::kMissingHeader:
      return "missing shard schema header";
    case Kind::kUnknownSchema:
      return fmt::format("unknown shard schema {} (this build reads up to {})", version, highest);
    case Kind::kLegacySchema:
      return "legacy shard schema 0 is not bound to its store URI";
  }
  return "missing shard schema header";
}

std::optional<ShardFormatError> check_shard_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < 6 || std::memcmp(bytes.data(), kShardMagic, 4) != 0) {
    return ShardFormatError{ShardFormatError::Kind::kMissingHeader, 0, kShardSchemaVersion};
  }
  const uint16_t version = load_le<uint16_t>(bytes.data() + 4);
  if (version == 0)
    return ShardFormatError{ShardFormatError::Kind::kLegacySchema, 0, kShardSchemaVersion};
  if (version > kShardSchemaVersion) {
    return ShardFormatError{ShardFormatError::Kind::kUnknownSchema, version, kShardSchemaVersion};
  }
  return std::nullopt;
}

}  // namespace quorvane::store

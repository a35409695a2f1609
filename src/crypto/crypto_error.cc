#include "crypto/crypto_error.h"

#include <fmt/format.h>

namespace quorvane::crypto {

std::string CryptoError::message() const {
  switch (kind) {
    case Kind::kSeal: return "seal failed (crypto_box)";
    case Kind::kOpen: return "open failed (crypto_box) \u2014 tampered, wrong key, or wrong nonce";
    case Kind::kReplayed: return fmt::format("replayed frame refused (seq {})", seq);
    case Kind::kDegenerateRecipientKey:
      return "degenerate recipient key (low-order point) \u2014 the box would be public";
    case Kind::kMissingShardHeader: return "missing shard schema header";
    case Kind::kUnknownShardSchema: return fmt::format("unknown shard schema: {}", version);
    case Kind::kUnboundShardSchema: return "legacy shard schema 0 is not bound to its store URI";
  }
  return "seal failed (crypto_box)";
}

std::string CryptoError::debug() const {
  switch (kind) {
    case Kind::kSeal: return "Seal";
    case Kind::kOpen: return "Open";
    case Kind::kReplayed: return fmt::format("Replayed {{ seq: {} }}", seq);
    case Kind::kDegenerateRecipientKey: return "DegenerateRecipientKey";
    case Kind::kMissingShardHeader: return "MissingShardHeader";
    case Kind::kUnknownShardSchema: return fmt::format("UnknownShardSchema({})", version);
    case Kind::kUnboundShardSchema: return "UnboundShardSchema";
  }
  return "Seal";
}

}  // namespace quorvane::crypto

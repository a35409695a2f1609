// CryptoError: the error of hashing, sealing, opening, sessions and sealed
// shards. `message()` is the text callers log or wrap; `debug()` names the
// variant and its payload.
#pragma once

#include <cstdint>
#include <string>

namespace quorvane::crypto {

struct CryptoError {
  enum class Kind : uint8_t {
    kSeal,                    // "seal failed (crypto_box)"
    kOpen,                    // "open failed (crypto_box) — tampered, wrong key, or wrong nonce"
    kReplayed,                // "replayed frame refused (seq {seq})"
    kDegenerateRecipientKey,  // "degenerate recipient key (low-order point) — the box would be public"
    kMissingShardHeader,      // "missing shard schema header"
    kUnknownShardSchema,      // "unknown shard schema: {version}"
    kUnboundShardSchema,      // "legacy shard schema 0 is not bound to its store URI"
  };
  Kind kind = Kind::kSeal;
  uint64_t seq = 0;      // kReplayed
  uint16_t version = 0;  // kUnknownShardSchema

  static CryptoError seal() { return {Kind::kSeal}; }
  static CryptoError open() { return {Kind::kOpen}; }
  static CryptoError replayed(uint64_t seq) { return {Kind::kReplayed, seq}; }
  static CryptoError degenerate_recipient_key() { return {Kind::kDegenerateRecipientKey}; }
  static CryptoError missing_shard_header() { return {Kind::kMissingShardHeader}; }
  static CryptoError unknown_shard_schema(uint16_t v) { return {Kind::kUnknownShardSchema, 0, v}; }
  static CryptoError unbound_shard_schema() { return {Kind::kUnboundShardSchema}; }

  std::string message() const;
  // "Seal", "Replayed { seq: 5 }", "UnknownShardSchema(2)".
  std::string debug() const;
  bool operator==(const CryptoError&) const = default;
};

}  // namespace quorvane::crypto

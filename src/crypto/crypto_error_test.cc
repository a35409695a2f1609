#include "crypto/crypto_error.h"

#include <gtest/gtest.h>

namespace quorvane::crypto {
namespace {

TEST(CryptoError, TextsAndDebugForms) {
  struct Row {
    CryptoError e;
    const char* message;
    const char* debug;
  };
  const Row rows[] = {
      {CryptoError::seal(), "seal failed (crypto_box)", "Seal"},
      {CryptoError::open(), "open failed (crypto_box) \u2014 tampered, wrong key, or wrong nonce", "Open"},
      {CryptoError::replayed(7), "replayed frame refused (seq 7)", "Replayed { seq: 7 }"},
      {CryptoError::degenerate_recipient_key(),
       "degenerate recipient key (low-order point) \u2014 the box would be public",
       "DegenerateRecipientKey"},
      {CryptoError::missing_shard_header(), "missing shard schema header", "MissingShardHeader"},
      {CryptoError::unknown_shard_schema(2), "unknown shard schema: 2", "UnknownShardSchema(2)"},
      {CryptoError::unbound_shard_schema(), "legacy shard schema 0 is not bound to its store URI",
       "UnboundShardSchema"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.e.message(), row.message);
    EXPECT_EQ(row.e.debug(), row.debug);
  }
}

}  // namespace
}  // namespace quorvane::crypto

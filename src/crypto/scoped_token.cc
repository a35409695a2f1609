#include "crypto/scoped_token.h"

#include <sodium.h>

#include "crypto/hash.h"

namespace quorvane::crypto {

std::string derive_scoped_token(std::span<const uint8_t> secret, std::span<const uint8_t> scope) {
  Digest h = sha256(secret);
  const uint8_t sep = 0x1F;
  Sha256 outer;
  outer.update(h);
  outer.update(Bytes(&sep, 1));
  outer.update(scope);
  const Digest token = outer.finish();
  sodium_memzero(h.data(), h.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 0; i < token.size(); ++i) {
    out[2 * i] = kDigits[token[i] >> 4];
    out[2 * i + 1] = kDigits[token[i] & 15];
  }
  return out;
}

bool scoped_token_matches(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  return sodium_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

}  // namespace quorvane::crypto

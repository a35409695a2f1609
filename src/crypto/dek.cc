#include "crypto/dek.h"

#include <sodium.h>

#include <algorithm>

#include "crypto/random_bytes.h"

namespace quorvane::crypto {

Dek Dek::generate() {
  Dek d;
  fill_random_bytes(d.bytes_);
  return d;
}

Dek Dek::from_bytes(std::span<const uint8_t, kLen> bytes) {
  Dek d;
  std::copy(bytes.begin(), bytes.end(), d.bytes_.begin());
  return d;
}

Dek::~Dek() { sodium_memzero(bytes_.data(), bytes_.size()); }

bool Dek::operator==(const Dek& other) const {
  return sodium_memcmp(bytes_.data(), other.bytes_.data(), kLen) == 0;
}

}  // namespace quorvane::crypto

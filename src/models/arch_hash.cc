// The architecture hash. Stored and compared across processes and versions,
// so the bytes it covers are a contract: the binary form of every field in
// declaration order, no prefix, no suffix. This target is built without
// floating-point contraction so nothing hashed depends on the compiler.
#include <openssl/evp.h>

#include "base/hex.h"
#include "base/panic.h"
#include "models/arch_spec.h"
#include "wire/wire.h"

namespace quorvane::models {

std::expected<std::vector<uint8_t>, ArchError> ArchSpec::hash_preimage() const {
  std::vector<uint8_t> out;
  out.reserve(1024);
  if (auto r = wire::encode_append(*this, out); !r) {
    return std::unexpected(ArchError::not_encodable(r.error()));
  }
  return out;
}

std::expected<std::string, ArchError> ArchSpec::arch_hash() const {
  auto preimage = hash_preimage();
  if (!preimage) return std::unexpected(std::move(preimage.error()));
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(preimage->data(), preimage->size(), digest, &len, EVP_sha256(), nullptr) != 1 ||
      len != 32) {
    // SHA-256 of an in-memory buffer fails only when the library is broken.
    throw Panic("SHA-256 digest failed");
  }
  return "sha256:" + hex_encode(std::span<const uint8_t>(digest, len));
}

}  // namespace quorvane::models

#include "crypto/sealed_shard.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <new>
#include <optional>

#include "crypto/aead.h"
#include "platform/random.h"
#include "store/shard_format.h"

namespace quorvane::crypto {

namespace {

// libsodium picks its SIMD code paths in sodium_init; it is idempotent and
// safe to call from several threads.
void ensure_sodium() { [[maybe_unused]] static const int ready = sodium_init(); }

static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kShardNonceLen);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kShardTagLen);

void write_header(std::span<uint8_t, kShardHeaderLen> header, const ShardNonce& nonce) {
  std::memcpy(header.data(), store::kShardMagic, 4);
  header[4] = static_cast<uint8_t>(store::kShardSchemaVersion);
  header[5] = static_cast<uint8_t>(store::kShardSchemaVersion >> 8);
  std::memcpy(header.data() + 6, nonce.data(), nonce.size());
}

ShardNonce fresh_nonce() {
  ShardNonce nonce;
  platform::fill_random(nonce, "OS RNG unavailable: ");
  return nonce;
}

// XChaCha20-Poly1305 as HChaCha20 (libsodium) keying OpenSSL's
// ChaCha20-Poly1305 with the nonce 0000 || nonce[16..24]: the same bytes as
// libsodium's one-shot construction, at OpenSSL's bulk speed.
struct XChaChaKeying {
  std::array<uint8_t, 32> subkey;
  std::array<uint8_t, 12> nonce12{};

  XChaChaKeying(ShardKey key, const uint8_t* nonce) {
    ensure_sodium();
    crypto_core_hchacha20(subkey.data(), nonce, key.data(), nullptr);
    std::memcpy(nonce12.data() + 4, nonce + 16, 8);
  }
  ~XChaChaKeying() { sodium_memzero(subkey.data(), subkey.size()); }
  XChaChaKeying(const XChaChaKeying&) = delete;
  XChaChaKeying& operator=(const XChaChaKeying&) = delete;
};

// Encrypts `plain` into `out` (the same bytes, or as many elsewhere); the
// caller has checked the length limit.
ShardTag encrypt(ShardKey key, std::span<const uint8_t> uri, const ShardNonce& nonce,
                 std::span<const uint8_t> plain, uint8_t* out) {
  const auto ad = store::associated_data(store::kShardSchemaVersion, uri);
  const XChaChaKeying k(key, nonce.data());
  ShardTag tag;
  chacha20poly1305_seal_detached(k.subkey, k.nonce12, ad, plain, out, tag);
  return tag;
}

// The header checks shared by both opening forms; nullopt when the shard may
// be opened (version 1, at least 46 bytes).
std::optional<CryptoError> check_openable(std::span<const uint8_t> sealed) {
  if (auto bad = store::check_shard_header(sealed)) {
    switch (bad->kind) {
      case store::ShardFormatError::Kind::kMissingHeader:
        return CryptoError::missing_shard_header();
      case store::ShardFormatError::Kind::kUnknownSchema:
        return CryptoError::unknown_shard_schema(bad->version);
      case store::ShardFormatError::Kind::kLegacySchema:
        return CryptoError::unbound_shard_schema();
    }
    return CryptoError::missing_shard_header();
  }
  if (sealed.size() < kShardOverhead) return CryptoError::open();
  return std::nullopt;
}

// Decrypts the ciphertext into `out` (which may be the ciphertext itself) and
// checks the tag; on a mismatch `out` has been wiped.
bool decrypt(ShardKey key, std::span<const uint8_t> uri, std::span<const uint8_t> sealed,
             uint8_t* out) {
  const size_t n = sealed.size() - kShardOverhead;
  const auto ad = store::associated_data(store::kShardSchemaVersion, uri);
  const XChaChaKeying k(key, sealed.data() + 6);
  const auto ct = sealed.subspan(kShardHeaderLen, n);
  const auto tag = sealed.subspan(kShardHeaderLen + n).first<kShardTagLen>();
  return chacha20poly1305_open_detached(k.subkey, k.nonce12, ad, ct, out, tag);
}

}  // namespace

std::expected<std::vector<uint8_t>, CryptoError> seal_shard(ShardKey key,
                                                            std::span<const uint8_t> uri,
                                                            std::span<const uint8_t> plain) {
  if (plain.size() >= kShardPlainLimit) return std::unexpected(CryptoError::seal());
  std::vector<uint8_t> out;
  try {
    out.resize(plain.size() + kShardOverhead);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CryptoError::seal());
  }
  const ShardNonce nonce = fresh_nonce();
  write_header(std::span(out).first<kShardHeaderLen>(), nonce);
  // Encrypting straight from the input gives the same bytes as copying it
  // behind the header and sealing in place, without the extra pass.
  const ShardTag tag = encrypt(key, uri, nonce, plain, out.data() + kShardHeaderLen);
  std::memcpy(out.data() + kShardHeaderLen + plain.size(), tag.data(), tag.size());
  return out;
}

std::expected<void, CryptoError> seal_shard_in_place(ShardKey key, std::span<const uint8_t> uri,
                                                     std::vector<uint8_t>& buf) {
  if (buf.size() < kShardHeaderLen || buf.size() - kShardHeaderLen >= kShardPlainLimit) {
    buf.clear();
    return std::unexpected(CryptoError::seal());
  }
  const size_t n = buf.size() - kShardHeaderLen;
  // Grow before anything is encrypted, so a failure leaves nothing half done.
  try {
    buf.resize(buf.size() + kShardTagLen);
  } catch (const std::bad_alloc&) {
    buf.clear();
    return std::unexpected(CryptoError::seal());
  }
  const ShardNonce nonce = fresh_nonce();
  write_header(std::span(buf).first<kShardHeaderLen>(), nonce);
  const ShardTag tag = encrypt(key, uri, nonce, std::span(buf).subspan(kShardHeaderLen, n),
                               buf.data() + kShardHeaderLen);
  std::memcpy(buf.data() + kShardHeaderLen + n, tag.data(), tag.size());
  return {};
}

std::expected<ShardTag, CryptoError> seal_parts(ShardKey key, std::span<const uint8_t> uri,
                                                const ShardNonce& nonce,
                                                std::span<uint8_t, kShardHeaderLen> header,
                                                std::span<uint8_t> plain) {
  if (plain.size() >= kShardPlainLimit) return std::unexpected(CryptoError::seal());
  write_header(header, nonce);
  return encrypt(key, uri, nonce, plain, plain.data());
}

std::expected<std::vector<uint8_t>, CryptoError> open_shard(ShardKey key,
                                                            std::span<const uint8_t> uri,
                                                            std::span<const uint8_t> sealed) {
  if (auto bad = check_openable(sealed)) return std::unexpected(*bad);
  std::vector<uint8_t> out(sealed.size() - kShardOverhead);
  if (!decrypt(key, uri, sealed, out.data())) {
    return std::unexpected(CryptoError::open());
  }
  return out;
}

std::expected<std::span<uint8_t>, CryptoError> open_shard_in_place(ShardKey key,
                                                                   std::span<const uint8_t> uri,
                                                                   std::span<uint8_t> sealed) {
  auto bad = check_openable(sealed);
  if (!bad && !decrypt(key, uri, sealed, sealed.data() + kShardHeaderLen))
    bad = CryptoError::open();
  if (bad) {
    sodium_memzero(sealed.data(), sealed.size());
    return std::unexpected(*bad);
  }
  return sealed.subspan(kShardHeaderLen, sealed.size() - kShardOverhead);
}

}  // namespace quorvane::crypto

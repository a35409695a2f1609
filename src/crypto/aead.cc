#include "crypto/aead.h"

#include <openssl/evp.h>

#include <limits>

#include "base/panic.h"

namespace quorvane::crypto {

// OpenSSL's ChaCha20-Poly1305 (its AVX2/AVX-512 code runs several times faster
// than the portable one on bulk tensor frames). One cipher context per thread
// is reused across calls.

namespace {

const EVP_CIPHER* cipher() {
  static const EVP_CIPHER* c = [] {
    const EVP_CIPHER* x = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (x == nullptr) throw Panic("ChaCha20-Poly1305 unavailable from the crypto provider");
    return x;
  }();
  return c;
}

struct ThreadCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~ThreadCtx() { EVP_CIPHER_CTX_free(ctx); }
};

EVP_CIPHER_CTX* thread_ctx() {
  thread_local ThreadCtx t;
  if (t.ctx == nullptr) throw Panic("cipher context allocation failed");
  return t.ctx;
}

int as_int(size_t n) {
  if (n > static_cast<size_t>(std::numeric_limits<int>::max())) {
    throw Panic("AEAD input longer than 2 GiB");
  }
  return static_cast<int>(n);
}

}  // namespace

std::vector<uint8_t> chacha20poly1305_seal(std::span<const uint8_t, 32> key, const AeadNonce& nonce,
                                           std::span<const uint8_t> aad,
                                           std::span<const uint8_t> plaintext) {
  EVP_CIPHER_CTX* ctx = thread_ctx();
  std::vector<uint8_t> out(plaintext.size() + kAeadTagLen);
  int len = 0;
  bool ok = EVP_EncryptInit_ex2(ctx, cipher(), key.data(), nonce.data(), nullptr) == 1;
  if (ok && !aad.empty()) {
    ok = EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), as_int(aad.size())) == 1;
  }
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), as_int(plaintext.size())) == 1;
  }
  ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagLen,
                                 out.data() + plaintext.size()) == 1;
  if (!ok) throw Panic("ChaCha20-Poly1305 sealing failed");
  return out;
}

std::expected<std::vector<uint8_t>, CryptoError> chacha20poly1305_open(
    std::span<const uint8_t, 32> key, const AeadNonce& nonce, std::span<const uint8_t> aad,
    std::span<const uint8_t> ciphertext) {
  if (ciphertext.size() < kAeadTagLen) return std::unexpected(CryptoError::open());
  EVP_CIPHER_CTX* ctx = thread_ctx();
  const size_t n = ciphertext.size() - kAeadTagLen;
  std::vector<uint8_t> out(n);
  int len = 0;
  bool ok = EVP_DecryptInit_ex2(ctx, cipher(), key.data(), nonce.data(), nullptr) == 1;
  if (ok && !aad.empty()) {
    ok = EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), as_int(aad.size())) == 1;
  }
  if (ok && n != 0) {
    ok = EVP_DecryptUpdate(ctx, out.data(), &len, ciphertext.data(), as_int(n)) == 1;
  }
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagLen,
                                 const_cast<uint8_t*>(ciphertext.data() + n)) == 1;
  // The tag is checked before the plaintext is handed out; a failure wipes
  // what was decrypted.
  uint8_t scratch[16];
  ok = ok && EVP_DecryptFinal_ex(ctx, scratch, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(CryptoError::open());
  }
  return out;
}

}  // namespace quorvane::crypto

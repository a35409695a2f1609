#include "crypto/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <limits>

#include "base/panic.h"

namespace quorvane::crypto {

// OpenSSL's ChaCha20-Poly1305 (its AVX2/AVX-512 code runs several times faster
// than the portable one on bulk tensor frames). Each thread keeps one
// sealing and one opening context, bound to the cipher once; a call only
// sets the key and nonce.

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
  explicit ThreadCtx(int enc) : ctx(EVP_CIPHER_CTX_new()) {
    if (ctx == nullptr || EVP_CipherInit_ex2(ctx, cipher(), nullptr, nullptr, enc, nullptr) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      ctx = nullptr;
    }
  }
  ~ThreadCtx() { EVP_CIPHER_CTX_free(ctx); }
  ThreadCtx(const ThreadCtx&) = delete;
  ThreadCtx& operator=(const ThreadCtx&) = delete;
  EVP_CIPHER_CTX* ctx;
};

EVP_CIPHER_CTX* thread_ctx(bool seal) {
  thread_local ThreadCtx sealing(1);
  thread_local ThreadCtx opening(0);
  EVP_CIPHER_CTX* c = seal ? sealing.ctx : opening.ctx;
  if (c == nullptr) throw Panic("cipher context allocation failed");
  return c;
}

// One update may carry at most INT_MAX bytes; longer inputs go in pieces (a
// multiple of the 64-byte block, so the key stream runs on unbroken).
constexpr size_t kMaxUpdate = size_t{1} << 30;

bool update(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, size_t n) {
  while (n != 0) {
    const size_t k = std::min(n, kMaxUpdate);
    int len = 0;
    if (EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(k)) != 1) return false;
    out += k;
    in += k;
    n -= k;
  }
  return true;
}

bool start(EVP_CIPHER_CTX* ctx, std::span<const uint8_t, 32> key,
           std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad, int enc) {
  if (EVP_CipherInit_ex2(ctx, nullptr, key.data(), nonce.data(), enc, nullptr) != 1) return false;
  while (!aad.empty()) {
    const size_t k = std::min(aad.size(), kMaxUpdate);
    int len = 0;
    if (EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(k)) != 1) return false;
    aad = aad.subspan(k);
  }
  return true;
}

}  // namespace

void chacha20poly1305_seal_detached(std::span<const uint8_t, 32> key,
                                    std::span<const uint8_t, 12> nonce,
                                    std::span<const uint8_t> aad, std::span<const uint8_t> in,
                                    uint8_t* out, std::span<uint8_t, kAeadTagLen> tag) {
  EVP_CIPHER_CTX* ctx = thread_ctx(true);
  int len = 0;
  bool ok = start(ctx, key, nonce, aad, 1) && update(ctx, out, in.data(), in.size());
  ok = ok && EVP_EncryptFinal_ex(ctx, tag.data(), &len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagLen, tag.data()) == 1;
  if (!ok) throw Panic("ChaCha20-Poly1305 sealing failed");
}

bool chacha20poly1305_open_detached(std::span<const uint8_t, 32> key,
                                    std::span<const uint8_t, 12> nonce,
                                    std::span<const uint8_t> aad, std::span<const uint8_t> in,
                                    uint8_t* out, std::span<const uint8_t, kAeadTagLen> tag) {
  EVP_CIPHER_CTX* ctx = thread_ctx(false);
  int len = 0;
  bool ok = start(ctx, key, nonce, aad, 0) && update(ctx, out, in.data(), in.size());
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagLen,
                                 const_cast<uint8_t*>(tag.data())) == 1;
  // The tag is checked before the plaintext is handed out; a failure wipes
  // what was decrypted.
  uint8_t scratch[16];
  ok = ok && EVP_DecryptFinal_ex(ctx, scratch, &len) == 1;
  if (!ok && !in.empty()) OPENSSL_cleanse(out, in.size());
  return ok;
}

std::vector<uint8_t> chacha20poly1305_seal(std::span<const uint8_t, 32> key, const AeadNonce& nonce,
                                           std::span<const uint8_t> aad,
                                           std::span<const uint8_t> plaintext) {
  std::vector<uint8_t> out(plaintext.size() + kAeadTagLen);
  chacha20poly1305_seal_detached(key, nonce, aad, plaintext, out.data(),
                                 std::span(out).last<kAeadTagLen>());
  return out;
}

std::expected<std::vector<uint8_t>, CryptoError> chacha20poly1305_open(
    std::span<const uint8_t, 32> key, const AeadNonce& nonce, std::span<const uint8_t> aad,
    std::span<const uint8_t> ciphertext) {
  if (ciphertext.size() < kAeadTagLen) return std::unexpected(CryptoError::open());
  const size_t n = ciphertext.size() - kAeadTagLen;
  std::vector<uint8_t> out(n);
  if (!chacha20poly1305_open_detached(key, nonce, aad, ciphertext.first(n), out.data(),
                                      ciphertext.last<kAeadTagLen>())) {
    return std::unexpected(CryptoError::open());
  }
  return out;
}

}  // namespace quorvane::crypto

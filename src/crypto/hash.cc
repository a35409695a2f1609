#include "crypto/hash.h"

#include <openssl/evp.h>

#include "base/hex.h"
#include "base/panic.h"

namespace quorvane::crypto {

namespace {

// The provider's SHA-256 (SHA-NI where the CPU has it), fetched once.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) throw Panic("SHA-256 unavailable from the crypto provider");
    return m;
  }();
  return md;
}

void check(int ok) {
  if (ok != 1) throw Panic("SHA-256 operation failed");
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw Panic("SHA-256 context allocation failed");
  check(EVP_DigestInit_ex(ctx_, sha256_md(), nullptr));
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

void Sha256::update(Bytes data) {
  if (ctx_ == nullptr) throw Panic("SHA-256 state used after move");
  if (!data.empty()) check(EVP_DigestUpdate(ctx_, data.data(), data.size()));
}

Digest Sha256::finish() {
  if (ctx_ == nullptr) throw Panic("SHA-256 state used after move");
  Digest out{};
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(ctx_, out.data(), &len));
  check(EVP_DigestInit_ex(ctx_, sha256_md(), nullptr));
  return out;
}

Digest sha256_parts(std::span<const Bytes> parts) {
  Sha256 h;
  for (Bytes p : parts) h.update(p);
  return h.finish();
}

Digest sha256_parts(std::initializer_list<Bytes> parts) {
  return sha256_parts(std::span<const Bytes>(parts.begin(), parts.size()));
}

Digest sha256(Bytes data) {
  Digest out{};
  unsigned int len = 0;
  check(EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_md(), nullptr));
  return out;
}

std::string sha256_hex(Bytes data) { return hex_encode(sha256(data)); }

}  // namespace quorvane::crypto

#include "attestation/verifier.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <mutex>

#include "platform/random.h"

namespace quorvane::attestation {

// ------------------------------------------------------------ registry and stub

void VerifierRegistry::add(std::shared_ptr<const AttestationVerifier> verifier) {
  const AttestationRoot root = verifier->root();
  for (const auto& v : verifiers_) {
    if (v->root() == root) {
      spdlog::warn(
          "a verifier is already registered for this root — the later registration is "
          "unreachable and was ignored root={}",
          protocol::debug_name(root));
      return;
    }
  }
  verifiers_.push_back(std::move(verifier));
}

VerifyResult VerifierRegistry::verify(const SignedAttestation& envelope) const {
  for (const auto& v : verifiers_) {
    if (v->root() == envelope.root) return v->verify(envelope);
  }
  return std::unexpected(AttestationError::no_verifier(envelope.root));
}

VerifyResult StubVerifier::verify(const SignedAttestation& envelope) const {
  if (envelope.binary_hash.empty()) {
    return std::unexpected(AttestationError::malformed("empty binary_hash"));
  }
  spdlog::warn(
      "stub attestation accepted as self_signed — DO NOT USE IN PRODUCTION root={} "
      "binary_hash={}",
      protocol::debug_name(envelope.root), elided(envelope.binary_hash));
  VerifiedAttestation v;
  v.trust_level = TrustLevel::kSelfSigned;
  v.binary_hash = envelope.binary_hash;
  return v;
}

// ------------------------------------------------------------ freshness

uint64_t default_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (since.count() < 0) return UINT64_MAX;
  return static_cast<uint64_t>(secs);
}

Nonce ChallengeBook::issue() {
  Nonce n;
  platform::fill_random(n, "could not retrieve random bytes for a freshness challenge: ");
  std::unique_lock lock(mu_);
  outstanding_.insert(n);
  return n;
}

std::expected<void, AttestationError> ChallengeBook::check(uint64_t issued_at_secs,
                                                           std::span<const uint8_t> nonce) const {
  if (!options_.enforce) return {};
  const uint64_t now = options_.clock();
  const uint64_t age = now > issued_at_secs ? now - issued_at_secs : 0;
  if (age > options_.max_age_secs) {
    return std::unexpected(AttestationError::stale(age, options_.max_age_secs));
  }
  if (nonce.size() != 32) {
    return std::unexpected(AttestationError::malformed("challenge nonce is not 32 bytes"));
  }
  Nonce key;
  std::copy(nonce.begin(), nonce.end(), key.begin());
  std::unique_lock lock(mu_);
  if (outstanding_.erase(key) == 1) return {};
  return std::unexpected(AttestationError::unknown_challenge());
}

// ------------------------------------------------------------ blessed set

bool BlessedSet::contains(std::string_view hash) const {
  std::shared_lock lock(mu_);
  return set_.find(hash) != set_.end();
}

std::set<std::string> BlessedSet::snapshot() const {
  std::shared_lock lock(mu_);
  return std::set<std::string>(set_.begin(), set_.end());
}

void BlessedSet::replace(const std::set<std::string>& hashes) {
  std::set<std::string, std::less<>> fresh(hashes.begin(), hashes.end());
  std::unique_lock lock(mu_);
  set_.swap(fresh);
}

// ------------------------------------------------------------ elided

std::string elided(std::string_view text) {
  if (text.size() <= 64) return std::string(text);
  // The first 64 characters (code points); a byte that starts no character
  // is counted as one.
  size_t i = 0;
  for (int chars = 0; chars < 64 && i < text.size(); ++chars) {
    const auto c = static_cast<uint8_t>(text[i]);
    size_t n = c < 0x80             ? 1
               : (c & 0xE0) == 0xC0 ? 2
               : (c & 0xF0) == 0xE0 ? 3
               : (c & 0xF8) == 0xF0 ? 4
                                    : 1;
    i = std::min(text.size(), i + n);
  }
  return std::string(text.substr(0, i)) + "\u2026 (" + std::to_string(text.size()) + " bytes)";
}

// ------------------------------------------------------------ Ed25519 keys

namespace {

struct Bn {
  BIGNUM* b = BN_new();
  Bn() = default;
  Bn(const Bn&) = delete;
  ~Bn() { BN_free(b); }
  BIGNUM* operator*() const { return b; }
};

// The field prime p = 2^255 - 19 and the curve constant d = -121665/121666,
// computed once and only read afterwards.
struct Constants {
  Bn p, d;
  Constants() {
    BN_CTX* ctx = BN_CTX_new();
    BN_set_bit(*p, 255);
    BN_sub_word(*p, 19);
    Bn num, den;
    BN_set_word(*num, 121665);
    BN_sub(*num, *p, *num);
    BN_set_word(*den, 121666);
    BN_mod_inverse(*den, *den, *p, ctx);
    BN_mod_mul(*d, *num, *den, *p, ctx);
    BN_CTX_free(ctx);
  }
};

const Constants& constants() {
  static const Constants c;
  return c;
}

struct Field {
  BN_CTX* ctx = BN_CTX_new();
  const Bn& p = constants().p;
  const Bn& d = constants().d;
  Field() = default;
  Field(const Field&) = delete;
  ~Field() { BN_CTX_free(ctx); }
};

// Decodes y and x; false when x^2 = (y^2 - 1) / (d y^2 + 1) has no root.
bool decode(const Field& f, std::span<const uint8_t, 32> bytes, BIGNUM* x, BIGNUM* y) {
  uint8_t be[32];
  for (size_t i = 0; i < 32; ++i) be[i] = bytes[31 - i];
  const bool sign = be[0] & 0x80;
  be[0] &= 0x7F;
  BN_bin2bn(be, 32, y);
  BN_nnmod(y, y, *f.p, f.ctx);
  Bn y2, u, v, x2;
  BN_mod_sqr(*y2, y, *f.p, f.ctx);
  BN_mod_sub(*u, *y2, BN_value_one(), *f.p, f.ctx);
  BN_mod_mul(*v, *f.d, *y2, *f.p, f.ctx);
  BN_mod_add(*v, *v, BN_value_one(), *f.p, f.ctx);
  BN_mod_inverse(*v, *v, *f.p, f.ctx);
  BN_mod_mul(*x2, *u, *v, *f.p, f.ctx);
  if (BN_is_zero(*x2)) {
    BN_zero(x);
    return true;
  }
  ERR_set_mark();
  BIGNUM* root = BN_mod_sqrt(x, *x2, *f.p, f.ctx);
  ERR_pop_to_mark();
  if (root == nullptr) return false;
  if (BN_is_odd(x) != sign) BN_sub(x, *f.p, x);
  return true;
}

// (X:Y:Z) := 2 (X:Y:Z) in projective coordinates on -x^2 + y^2 = 1 + d x^2 y^2
// (no inversions).
void double_point(const Field& f, BIGNUM* x, BIGNUM* y, BIGNUM* z) {
  Bn b, c, dd, e, ff, h, j;
  BN_mod_add(*b, x, y, *f.p, f.ctx);
  BN_mod_sqr(*b, *b, *f.p, f.ctx);
  BN_mod_sqr(*c, x, *f.p, f.ctx);
  BN_mod_sqr(*dd, y, *f.p, f.ctx);
  BN_mod_sub(*e, *f.p, *c, *f.p, f.ctx);  // e = -c
  BN_mod_add(*ff, *e, *dd, *f.p, f.ctx);
  BN_mod_sqr(*h, z, *f.p, f.ctx);
  BN_mod_sub(*j, *ff, *h, *f.p, f.ctx);
  BN_mod_sub(*j, *j, *h, *f.p, f.ctx);
  BN_mod_sub(*b, *b, *c, *f.p, f.ctx);
  BN_mod_sub(*b, *b, *dd, *f.p, f.ctx);
  BN_mod_mul(x, *b, *j, *f.p, f.ctx);
  BN_mod_sub(*e, *e, *dd, *f.p, f.ctx);
  BN_mod_mul(y, *ff, *e, *f.p, f.ctx);
  BN_mod_mul(z, *ff, *j, *f.p, f.ctx);
}

}  // namespace

bool ed25519_decodes(std::span<const uint8_t, 32> bytes) {
  Field f;
  Bn x, y;
  return decode(f, bytes, *x, *y);
}

bool ed25519_small_order(std::span<const uint8_t, 32> bytes) {
  Field f;
  Bn x, y, z;
  if (!decode(f, bytes, *x, *y)) return false;
  BN_one(*z);
  for (int i = 0; i < 3; ++i) double_point(f, *x, *y, *z);
  // The identity (0 : Z : Z).
  return BN_is_zero(*x) && BN_cmp(*y, *z) == 0;
}

std::expected<Ed25519Key, AttestationError> verifying_key(std::span<const uint8_t> bytes,
                                                          std::string_view label) {
  if (bytes.size() != 32) {
    return std::unexpected(
        AttestationError::malformed(std::string(label) + " key is not 32 bytes"));
  }
  std::span<const uint8_t, 32> fixed(bytes.data(), 32);
  if (!ed25519_decodes(fixed)) {
    return std::unexpected(
        AttestationError::malformed(std::string(label) + " is not a valid ed25519 key"));
  }
  if (ed25519_small_order(fixed)) {
    return std::unexpected(
        AttestationError::malformed(std::string(label) + " is a small-order ed25519 key"));
  }
  Ed25519Key key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

}  // namespace quorvane::attestation

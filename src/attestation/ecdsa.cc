#include "attestation/ecdsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>

#include "attestation/der.h"
#include "base/panic.h"
#include "platform/random.h"

namespace quorvane::attestation {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
using CtxPtr = std::unique_ptr<BN_CTX, CtxFree>;

BnPtr bn() { return BnPtr(BN_new()); }
BnPtr bn_from(std::span<const uint8_t> be) {
  return BnPtr(BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr));
}

int curve_nid(Curve c) { return c == Curve::kP256 ? NID_X9_62_prime256v1 : NID_secp384r1; }
const char* curve_name(Curve c) { return c == Curve::kP256 ? "prime256v1" : "secp384r1"; }

GroupPtr group_of(Curve c) { return GroupPtr(EC_GROUP_new_by_curve_name(curve_nid(c))); }

void check(bool ok, const char* what) {
  if (!ok) throw Panic(std::string("elliptic-curve arithmetic failed: ") + what);
}

std::vector<uint8_t> point_bytes(const EC_GROUP* g, const EC_POINT* p, BN_CTX* ctx) {
  size_t n = EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, ctx);
  std::vector<uint8_t> out(n);
  check(n != 0 && EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, out.data(), n, ctx) == n,
        "point encoding");
  return out;
}

PkeyPtr pkey_from(Curve c, std::span<const uint8_t> pub, const BIGNUM* priv) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve_name(c), 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  if (priv != nullptr) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  const bool ok =
      ctx != nullptr && params != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
      EVP_PKEY_fromdata(ctx, &pkey, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (!ok) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return PkeyPtr(pkey);
}

std::vector<uint8_t> encode_sig(const uint8_t* r, size_t rn, const uint8_t* s, size_t sn) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(r, static_cast<int>(rn), nullptr),
                 BN_bin2bn(s, static_cast<int>(sn), nullptr));
  unsigned char* out = nullptr;
  int len = i2d_ECDSA_SIG(sig, &out);
  std::vector<uint8_t> der;
  if (len > 0) der.assign(out, out + len);
  OPENSSL_free(out);
  ECDSA_SIG_free(sig);
  return der;
}

bool verify_with(const EcPublicKey& key, const EVP_MD* md, std::span<const uint8_t> msg,
                 std::span<const uint8_t> der_sig) {
  auto sig = parse_der_signature(der_sig);
  if (!sig) return false;
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  if (EVP_Digest(msg.data(), msg.size(), digest, &dlen, md, nullptr) != 1) return false;
  return key.verify_digest(std::span<const uint8_t>(digest, dlen), *sig);
}

const BIGNUM* order_of(const EC_GROUP* g) { return EC_GROUP_get0_order(g); }

}  // namespace

void PkeyFree::operator()(evp_pkey_st* p) const { EVP_PKEY_free(p); }

std::optional<EcdsaSig> parse_der_signature(std::span<const uint8_t> bytes) {
  auto seq = der::read(bytes);
  if (!seq || seq->tag != 0x30 || seq->whole.size() != bytes.size()) return std::nullopt;
  EcdsaSig out;
  std::span<const uint8_t> rest = seq->contents;
  for (std::vector<uint8_t>* v : {&out.r, &out.s}) {
    auto i = der::read(rest);
    if (!i || i->tag != 0x02 || i->contents.empty()) return std::nullopt;
    auto c = i->contents;
    // DER integers: no negative values, no superfluous leading zero.
    if (c[0] & 0x80) return std::nullopt;
    if (c.size() > 1 && c[0] == 0 && !(c[1] & 0x80)) return std::nullopt;
    size_t skip = 0;
    while (skip < c.size() && c[skip] == 0) ++skip;
    v->assign(c.begin() + static_cast<long>(skip), c.end());
    rest = rest.subspan(i->whole.size());
  }
  if (!rest.empty()) return std::nullopt;
  return out;
}

std::optional<EcPublicKey> EcPublicKey::from_sec1(Curve curve, std::span<const uint8_t> point) {
  GroupPtr g = group_of(curve);
  CtxPtr ctx(BN_CTX_new());
  PointPtr p(EC_POINT_new(g.get()));
  const size_t field = curve == Curve::kP256 ? 32 : 48;
  // Only the compressed and uncompressed forms (no hybrid, no infinity byte).
  if (point.empty()) return std::nullopt;
  if (point[0] == 0x04) {
    if (point.size() != 1 + 2 * field) return std::nullopt;
  } else if (point[0] == 0x02 || point[0] == 0x03) {
    if (point.size() != 1 + field) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (EC_POINT_oct2point(g.get(), p.get(), point.data(), point.size(), ctx.get()) != 1) {
    return std::nullopt;
  }
  if (EC_POINT_is_at_infinity(g.get(), p.get()) ||
      EC_POINT_is_on_curve(g.get(), p.get(), ctx.get()) != 1) {
    return std::nullopt;
  }
  auto pkey = pkey_from(curve, point_bytes(g.get(), p.get(), ctx.get()), nullptr);
  if (!pkey) return std::nullopt;
  return EcPublicKey(curve, std::move(pkey));
}

bool EcPublicKey::verify_sha256(std::span<const uint8_t> msg,
                                std::span<const uint8_t> der_sig) const {
  return verify_with(*this, EVP_sha256(), msg, der_sig);
}
bool EcPublicKey::verify_sha384(std::span<const uint8_t> msg,
                                std::span<const uint8_t> der_sig) const {
  return verify_with(*this, EVP_sha384(), msg, der_sig);
}

bool EcPublicKey::in_range(const EcdsaSig& sig) const {
  GroupPtr g = group_of(curve_);
  BnPtr r = bn_from(sig.r), s = bn_from(sig.s);
  const BIGNUM* n = order_of(g.get());
  return !BN_is_zero(r.get()) && !BN_is_zero(s.get()) && BN_cmp(r.get(), n) < 0 &&
         BN_cmp(s.get(), n) < 0;
}

bool EcPublicKey::verify_digest(std::span<const uint8_t> digest, const EcdsaSig& sig) const {
  if (!in_range(sig)) return false;
  std::vector<uint8_t> der = encode_sig(sig.r.data(), sig.r.size(), sig.s.data(), sig.s.size());
  if (der.empty()) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey_.get(), nullptr);
  const bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_verify(ctx, der.data(), der.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

std::vector<uint8_t> EcPublicKey::uncompressed() const {
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(pkey_.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len);
  std::vector<uint8_t> out(len);
  EVP_PKEY_get_octet_string_param(pkey_.get(), OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(),
                                  &len);
  out.resize(len);
  return out;
}

// ------------------------------------------------------------ P-256 private keys

std::array<uint8_t, 32> rfc6979_nonce_p256(std::span<const uint8_t, 32> scalar,
                                           std::span<const uint8_t, 32> digest) {
  GroupPtr g = group_of(Curve::kP256);
  const BIGNUM* q = order_of(g.get());
  // bits2octets(h1): the digest as an integer reduced modulo q (qlen = hlen).
  BnPtr h = bn_from(digest);
  if (BN_cmp(h.get(), q) >= 0) BN_sub(h.get(), h.get(), q);
  std::array<uint8_t, 32> h_octets{};
  BN_bn2binpad(h.get(), h_octets.data(), 32);

  std::array<uint8_t, 32> v, k;
  v.fill(0x01);
  k.fill(0x00);
  auto hmac = [&](std::initializer_list<std::span<const uint8_t>> parts) {
    std::vector<uint8_t> data;
    for (auto p : parts) data.insert(data.end(), p.begin(), p.end());
    std::array<uint8_t, 32> out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), k.data(), 32, data.data(), data.size(), out.data(), &len);
    OPENSSL_cleanse(data.data(), data.size());
    return out;
  };
  const uint8_t zero = 0x00, one = 0x01;
  k = hmac({v, {&zero, 1}, scalar, h_octets});
  v = hmac({v});
  k = hmac({v, {&one, 1}, scalar, h_octets});
  v = hmac({v});
  for (;;) {
    v = hmac({v});  // qlen = 256 bits: one block of T
    BnPtr candidate = bn_from(v);
    if (!BN_is_zero(candidate.get()) && BN_cmp(candidate.get(), q) < 0) {
      OPENSSL_cleanse(k.data(), k.size());
      return v;
    }
    k = hmac({v, {&zero, 1}});
    v = hmac({v});
  }
}

P256PrivateKey::~P256PrivateKey() { OPENSSL_cleanse(scalar_.data(), scalar_.size()); }

std::optional<P256PrivateKey> P256PrivateKey::from_scalar(std::span<const uint8_t, 32> scalar) {
  GroupPtr g = group_of(Curve::kP256);
  CtxPtr ctx(BN_CTX_new());
  BnPtr d = bn_from(scalar);
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), order_of(g.get())) >= 0) return std::nullopt;
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  PointPtr pub(EC_POINT_new(g.get()));
  check(EC_POINT_mul(g.get(), pub.get(), d.get(), nullptr, nullptr, ctx.get()) == 1, "public key");
  P256PrivateKey key;
  std::copy(scalar.begin(), scalar.end(), key.scalar_.begin());
  key.public_point_ = point_bytes(g.get(), pub.get(), ctx.get());
  key.pkey_ = pkey_from(Curve::kP256, key.public_point_, d.get());
  check(key.pkey_ != nullptr, "key import");
  return key;
}

P256PrivateKey P256PrivateKey::generate() {
  for (;;) {
    std::array<uint8_t, 32> scalar;
    platform::fill_random(scalar, "could not retrieve random bytes for a P-256 key: ");
    auto key = from_scalar(scalar);
    OPENSSL_cleanse(scalar.data(), scalar.size());
    if (key) return std::move(*key);
  }
}

std::optional<P256PrivateKey> P256PrivateKey::from_pkcs8_der(std::span<const uint8_t> bytes) {
  static const uint8_t kEcPublicKey[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
  static const uint8_t kPrime256v1[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  auto eq = [](std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
  };
  // PrivateKeyInfo ::= SEQUENCE { version, AlgorithmIdentifier, OCTET STRING, ... }
  auto info = der::read(bytes);
  if (!info || info->tag != 0x30 || info->whole.size() != bytes.size()) return std::nullopt;
  auto rest = info->contents;
  auto version = der::read(rest);
  if (!version || version->tag != 0x02 || version->contents.size() != 1 ||
      version->contents[0] > 1) {
    return std::nullopt;
  }
  rest = rest.subspan(version->whole.size());
  auto alg = der::read(rest);
  if (!alg || alg->tag != 0x30) return std::nullopt;
  rest = rest.subspan(alg->whole.size());
  auto alg_oid = der::read(alg->contents);
  if (!alg_oid || alg_oid->tag != 0x06 || !eq(alg_oid->contents, kEcPublicKey)) return std::nullopt;
  auto curve_oid = der::read(alg->contents.subspan(alg_oid->whole.size()));
  if (!curve_oid || curve_oid->tag != 0x06 || !eq(curve_oid->contents, kPrime256v1) ||
      alg_oid->whole.size() + curve_oid->whole.size() != alg->contents.size()) {
    return std::nullopt;
  }
  auto key_octets = der::read(rest);
  if (!key_octets || key_octets->tag != 0x04) return std::nullopt;

  // ECPrivateKey ::= SEQUENCE { version 1, privateKey OCTET STRING,
  //                             [0] parameters OPTIONAL, [1] publicKey OPTIONAL }
  auto ec = der::read(key_octets->contents);
  if (!ec || ec->tag != 0x30 || ec->whole.size() != key_octets->contents.size())
    return std::nullopt;
  auto erest = ec->contents;
  auto ever = der::read(erest);
  if (!ever || ever->tag != 0x02 || ever->contents.size() != 1 || ever->contents[0] != 1) {
    return std::nullopt;
  }
  erest = erest.subspan(ever->whole.size());
  auto priv = der::read(erest);
  if (!priv || priv->tag != 0x04 || priv->contents.size() < 24 || priv->contents.size() > 32) {
    return std::nullopt;
  }
  erest = erest.subspan(priv->whole.size());
  std::optional<std::span<const uint8_t>> embedded_pub;
  while (!erest.empty()) {
    auto e = der::read(erest);
    if (!e) return std::nullopt;
    if (e->tag == 0xA0) {
      auto oid = der::read(e->contents);
      if (!oid || oid->tag != 0x06 || !eq(oid->contents, kPrime256v1)) return std::nullopt;
    } else if (e->tag == 0xA1) {
      auto bits = der::read(e->contents);
      if (!bits) return std::nullopt;
      auto whole = der::whole_bytes_of_bit_string(*bits);
      if (!whole) return std::nullopt;
      embedded_pub = *whole;
    } else {
      return std::nullopt;
    }
    erest = erest.subspan(e->whole.size());
  }

  std::array<uint8_t, 32> scalar{};
  std::copy(priv->contents.begin(), priv->contents.end(),
            scalar.begin() + static_cast<long>(32 - priv->contents.size()));
  auto key = from_scalar(scalar);
  OPENSSL_cleanse(scalar.data(), scalar.size());
  if (!key) return std::nullopt;
  if (embedded_pub) {
    auto pub = EcPublicKey::from_sec1(Curve::kP256, *embedded_pub);
    if (!pub || pub->uncompressed() != key->public_point_) return std::nullopt;
  }
  return key;
}

std::vector<uint8_t> P256PrivateKey::to_pkcs8_der() const {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pkey_.get());
  check(p8 != nullptr, "PKCS#8 encoding");
  unsigned char* out = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &out);
  PKCS8_PRIV_KEY_INFO_free(p8);
  check(len > 0, "PKCS#8 encoding");
  std::vector<uint8_t> der(out, out + len);
  OPENSSL_clear_free(out, static_cast<size_t>(len));
  return der;
}

std::array<uint8_t, 64> P256PrivateKey::sign_digest(std::span<const uint8_t, 32> digest) const {
  GroupPtr g = group_of(Curve::kP256);
  CtxPtr ctx(BN_CTX_new());
  const BIGNUM* n = order_of(g.get());
  BnPtr d = bn_from(scalar_), e = bn_from(digest);
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  std::array<uint8_t, 32> hash_for_nonce;
  std::copy(digest.begin(), digest.end(), hash_for_nonce.begin());
  std::array<uint8_t, 32> k_bytes = rfc6979_nonce_p256(scalar_, hash_for_nonce);
  BnPtr k = bn_from(k_bytes);
  OPENSSL_cleanse(k_bytes.data(), k_bytes.size());
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);

  PointPtr rp(EC_POINT_new(g.get()));
  BnPtr x = bn(), r = bn(), s = bn(), kinv = bn(), n_minus_2 = bn(), tmp = bn();
  check(EC_POINT_mul(g.get(), rp.get(), k.get(), nullptr, nullptr, ctx.get()) == 1, "k*G");
  check(EC_POINT_get_affine_coordinates(g.get(), rp.get(), x.get(), nullptr, ctx.get()) == 1, "x");
  check(BN_nnmod(r.get(), x.get(), n, ctx.get()) == 1, "r");
  // k^-1 = k^(n-2) mod n, in constant time.
  BN_copy(n_minus_2.get(), n);
  BN_sub_word(n_minus_2.get(), 2);
  check(BN_mod_exp_mont_consttime(kinv.get(), k.get(), n_minus_2.get(), n, ctx.get(), nullptr) == 1,
        "k inverse");
  check(BN_mod_mul(tmp.get(), r.get(), d.get(), n, ctx.get()) == 1, "r*d");
  check(BN_mod_add(tmp.get(), tmp.get(), e.get(), n, ctx.get()) == 1, "e+r*d");
  check(BN_mod_mul(s.get(), kinv.get(), tmp.get(), n, ctx.get()) == 1, "s");
  // r or s of zero happens with negligible probability only (k is below n
  // and the digest is fixed); a deterministic signer has no other nonce.
  check(!BN_is_zero(r.get()) && !BN_is_zero(s.get()), "degenerate signature");
  std::array<uint8_t, 64> out{};
  BN_bn2binpad(r.get(), out.data(), 32);
  BN_bn2binpad(s.get(), out.data() + 32, 32);
  return out;
}

std::vector<uint8_t> P256PrivateKey::sign_sha256(std::span<const uint8_t> msg) const {
  std::array<uint8_t, 32> digest;
  SHA256(msg.data(), msg.size(), digest.data());
  auto rs = sign_digest(digest);
  size_t rskip = 0, sskip = 0;
  while (rskip < 31 && rs[rskip] == 0) ++rskip;
  while (sskip < 31 && rs[32 + sskip] == 0) ++sskip;
  return encode_sig(rs.data() + rskip, 32 - rskip, rs.data() + 32 + sskip, 32 - sskip);
}

}  // namespace quorvane::attestation

// ECDSA over P-256 and P-384 (OpenSSL underneath): SEC1 public points, DER
// signatures, verification over a message or a digest, and the P-256 device
// key that signs deterministically (RFC 6979, HMAC-SHA-256) so that the same
// report always gets the same signature and no random input is used.
//
//   auto key = EcPublicKey::from_sec1(Curve::kP256, device_id);
//   bool ok = key && key->verify_sha256(signing_bytes, der_signature);
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct evp_pkey_st;

namespace quorvane::attestation {

enum class Curve : uint8_t { kP256, kP384 };

struct PkeyFree {
  void operator()(evp_pkey_st* p) const;
};
using PkeyPtr = std::unique_ptr<evp_pkey_st, PkeyFree>;

// An ECDSA signature's two integers as unsigned big-endian bytes without
// leading zeros.
struct EcdsaSig {
  std::vector<uint8_t> r;
  std::vector<uint8_t> s;
};

// A DER SEQUENCE of two INTEGERs and nothing after it; none otherwise.
std::optional<EcdsaSig> parse_der_signature(std::span<const uint8_t> der);

class EcPublicKey {
 public:
  // A SEC1 point on the curve, compressed or uncompressed; the point at
  // infinity and points off the curve give none.
  static std::optional<EcPublicKey> from_sec1(Curve curve, std::span<const uint8_t> point);

  Curve curve() const { return curve_; }
  // Verifies a DER signature over SHA-256 (or SHA-384) of `msg`.
  bool verify_sha256(std::span<const uint8_t> msg, std::span<const uint8_t> der_sig) const;
  bool verify_sha384(std::span<const uint8_t> msg, std::span<const uint8_t> der_sig) const;
  // Verifies r and s over a digest given directly.
  bool verify_digest(std::span<const uint8_t> digest, const EcdsaSig& sig) const;
  // The uncompressed point (0x04, X, Y).
  std::vector<uint8_t> uncompressed() const;
  // r and s non-zero and below the curve order.
  bool in_range(const EcdsaSig& sig) const;

  evp_pkey_st* pkey() const { return pkey_.get(); }

 private:
  EcPublicKey(Curve c, PkeyPtr p) : curve_(c), pkey_(std::move(p)) {}
  Curve curve_;
  PkeyPtr pkey_;
};

// A P-256 private key held in memory.
class P256PrivateKey {
 public:
  // A fresh key: the scalar comes from the system random source.
  static P256PrivateKey generate();
  // PKCS#8 PrivateKeyInfo, id-ecPublicKey on prime256v1, holding an
  // ECPrivateKey whose key octets are 24 to 32 bytes, a scalar in [1, n-1]
  // and, when present, the public key that belongs to it. None otherwise.
  static std::optional<P256PrivateKey> from_pkcs8_der(std::span<const uint8_t> der);
  // From a big-endian scalar of 32 bytes in [1, n-1].
  static std::optional<P256PrivateKey> from_scalar(std::span<const uint8_t, 32> scalar);

  P256PrivateKey(P256PrivateKey&&) noexcept = default;
  P256PrivateKey& operator=(P256PrivateKey&&) noexcept = default;
  ~P256PrivateKey();

  // 65 bytes: 0x04, X, Y.
  const std::vector<uint8_t>& public_point() const { return public_point_; }
  // The PKCS#8 DER document of this key (with its public key).
  std::vector<uint8_t> to_pkcs8_der() const;
  // ECDSA P-256 / SHA-256 with the RFC 6979 nonce; DER signature.
  std::vector<uint8_t> sign_sha256(std::span<const uint8_t> msg) const;
  // The same over a 32-byte digest, returning r and s (32 bytes each).
  std::array<uint8_t, 64> sign_digest(std::span<const uint8_t, 32> digest) const;
  // The key as an OpenSSL key (for certificate signing).
  evp_pkey_st* pkey() const { return pkey_.get(); }

 private:
  P256PrivateKey() = default;
  std::array<uint8_t, 32> scalar_{};
  std::vector<uint8_t> public_point_;
  PkeyPtr pkey_;
};

// The RFC 6979 nonce k for P-256 with HMAC-SHA-256, given the private scalar
// and the message digest (both 32 bytes, big-endian); 32 bytes big-endian.
std::array<uint8_t, 32> rfc6979_nonce_p256(std::span<const uint8_t, 32> scalar,
                                           std::span<const uint8_t, 32> digest);

}  // namespace quorvane::attestation

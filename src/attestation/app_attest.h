// Apple App Attest: checking an attestation object (CBOR with an X.509
// chain, authenticator data and the macOS code-signing extensions) and the
// assertions made later with the attested key, and the client data hash that
// binds a proof to one coordinator challenge and one node.
//
// The verifier trusts exactly one root, the Apple App Attestation Root CA
// (P-384). Its certificate is not embedded: the caller passes its DER, so a
// deployment installs the published certificate and tests use a local
// authority.
//
//   auto v = AppAttestVerifier::create(apple_root_der);
//   auto key = v->verify_attestation(object, client_data_hash, app_id, now_secs);
//   auto a = verify_assertion(assertion, client_data_hash, key->public_key, app_id, counter);
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "attestation/ecdsa.h"

namespace quorvane::attestation {

inline constexpr size_t kAppAttestMaxBytes = 32768;
inline constexpr int kAppAttestCborDepth = 4;

struct AppAttestError {
  enum class Kind : uint8_t {
    kTooLarge,
    kCbor,
    kTooDeep,
    kWrongFormat,
    kChainLength,
    kCertMalformed,
    kCertNotValidNow,
    kIntermediateNotCa,
    kRootAsIntermediate,
    kChainSignature,
    kUntrustedRoot,
    kNonceMissing,
    kNonceMismatch,
    kAuthDataMalformed,
    kExtensionsMalformed,
    kCdHashNotSha256,
    kRpIdMismatch,
    kCounterNotZero,
    kDevelopmentAaguid,
    kUnknownAaguid,
    kCredentialKey,
    kCredentialIdMismatch,
    kCoseKeyMalformed,
    kCoseKeyMismatch,
    kRootMalformed,
    kKeyAccessMissing,
    kKeyAccessMismatch,
    kCategoryMissing,
    kCategoryNotDeveloperId,
    kAssertionSignature,
    kCounterNotIncreasing,
  };
  Kind kind = Kind::kCbor;
  uint64_t len = 0;                  // kTooLarge, kCdHashNotSha256
  uint64_t max = 0;                  // kTooLarge
  uint64_t found = 0;                // kChainLength
  uint64_t index = 0;                // kCertMalformed, kCertNotValidNow
  std::optional<uint8_t> hash_type;  // kCdHashNotSha256
  uint32_t counter = 0;              // kCounterNotZero, kCounterNotIncreasing
  uint32_t stored = 0;               // kCounterNotIncreasing
  uint32_t category = 0;             // kCategoryNotDeveloperId

  static AppAttestError of(Kind k) { return AppAttestError{k}; }
  // "ChainLength { found: 3 }", "CdHashNotSha256 { hash_type: Some(1), len: 20 }", "Cbor".
  std::string to_string() const;
  bool operator==(const AppAttestError&) const = default;
};

template <class T>
using AppAttestResult = std::expected<T, AppAttestError>;

struct AttestedKey {
  std::vector<uint8_t> receipt;  // as received, not verified
  std::optional<std::string> bundle_version;
  std::array<uint8_t, 32> key_id{};
  std::optional<std::array<uint8_t, 32>> cd_hash;
  std::vector<uint8_t> public_key;  // 65 bytes, 0x04 X Y
};

struct VerifiedAssertion {
  uint32_t counter = 0;
  std::optional<std::array<uint8_t, 32>> cd_hash;
};

// The code-signing facts of the authenticator-data extensions.
struct AppAttestExtensions {
  std::optional<std::string> bundle_version;
  std::optional<uint32_t> validation_category;
  std::optional<std::array<uint8_t, 32>> cd_hash;

  static AppAttestResult<AppAttestExtensions> read(std::optional<std::span<const uint8_t>> bytes);
};

class AppAttestVerifier {
 public:
  // The root certificate (DER, P-384 key); RootMalformed when unusable.
  static AppAttestResult<AppAttestVerifier> create(std::span<const uint8_t> root_der);

  AppAttestResult<AttestedKey> verify_attestation(std::span<const uint8_t> object,
                                                  std::span<const uint8_t, 32> client_data_hash,
                                                  std::string_view app_id, uint64_t now_secs) const;

 private:
  AppAttestVerifier(std::vector<uint8_t> subject, EcPublicKey key)
      : root_subject_(std::move(subject)), root_key_(std::move(key)) {}
  std::vector<uint8_t> root_subject_;
  EcPublicKey root_key_;
};

AppAttestResult<VerifiedAssertion> verify_assertion(std::span<const uint8_t> assertion,
                                                    std::span<const uint8_t, 32> client_data_hash,
                                                    std::span<const uint8_t> stored_public_key,
                                                    std::string_view app_id,
                                                    uint32_t stored_counter);

// SHA-256 over "quorvane-app-attest/1" and each argument as a 32-bit
// little-endian length and its bytes.
std::array<uint8_t, 32> app_attest_client_data_hash(std::span<const uint8_t, 32> challenge,
                                                    std::span<const uint8_t> origin,
                                                    std::span<const uint8_t, 16> node_id,
                                                    std::span<const uint8_t, 32> kx_public,
                                                    std::span<const uint8_t> endpoint_id);

// Object identifiers and values of Apple's format.
inline constexpr std::string_view kOidAppAttestNonce = "1.2.840.113635.100.8.2";
inline constexpr std::string_view kOidAppAttestKeyAccess = "1.2.840.113635.100.8.6";
// The one key-access extension value accepted (72 bytes).
std::span<const uint8_t> required_key_access();

}  // namespace quorvane::attestation

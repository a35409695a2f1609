#include "attestation/app_attest.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "attestation/apple_se.h"
#include "attestation/cbor.h"
#include "attestation/x509.h"
#include "crypto/hash.h"

namespace quorvane::attestation {
namespace {

using Kind = AppAttestError::Kind;
using Bytes = std::span<const uint8_t>;

std::unexpected<AppAttestError> fail(Kind k) { return std::unexpected(AppAttestError::of(k)); }

constexpr uint8_t kKeyAccess[] = {
    0x30, 0x46, 0xa3, 0x44, 0x04, 0x42, 0x30, 0x40, 0x0c, 0x02, 0x31, 0x31, 0x30, 0x3a, 0x30,
    0x09, 0x0c, 0x02, 0x6f, 0x6b, 0xa1, 0x03, 0x01, 0x01, 0xff, 0x30, 0x09, 0x0c, 0x02, 0x6f,
    0x61, 0xa1, 0x03, 0x01, 0x01, 0xff, 0x30, 0x0b, 0x0c, 0x04, 0x6f, 0x64, 0x65, 0x6c, 0xa1,
    0x03, 0x01, 0x01, 0xff, 0x30, 0x15, 0x0c, 0x04, 0x6f, 0x73, 0x67, 0x6e, 0xa0, 0x06, 0x0c,
    0x04, 0x72, 0x73, 0x65, 0x63, 0x30, 0x05, 0xa6, 0x03, 0x02, 0x01, 0x01};
static_assert(sizeof kKeyAccess == 72);

constexpr uint8_t kProductionAaguid[16] = {'a', 'p', 'p', 'a', 't', 't', 'e', 's', 't'};
constexpr char kDevelopmentAaguid[] = "appattestdevelop";

// ecdsa-with-SHA256 and ecdsa-with-SHA384 AlgorithmIdentifiers, no parameters.
constexpr uint8_t kEcdsaSha256[] = {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86,
                                    0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
constexpr uint8_t kEcdsaSha384[] = {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86,
                                    0x48, 0xce, 0x3d, 0x04, 0x03, 0x03};

bool eq(Bytes a, Bytes b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// ---- CBOR steps

AppAttestResult<CborRead> cbor(Bytes in) {
  auto r = read_cbor(in, kAppAttestCborDepth);
  if (!r) return fail(r.error() == CborError::kTooDeep ? Kind::kTooDeep : Kind::kCbor);
  return std::move(*r);
}

using TextMap = std::vector<std::pair<std::string, CborValue*>>;

AppAttestResult<TextMap> text_map(CborValue& v) {
  if (v.type != CborValue::Type::kMap) return fail(Kind::kCbor);
  TextMap out;
  for (size_t i = 0; i + 1 < v.items.size(); i += 2) {
    if (v.items[i].type != CborValue::Type::kText) return fail(Kind::kCbor);
    out.emplace_back(std::string(v.items[i].text()), &v.items[i + 1]);
  }
  return out;
}

AppAttestResult<CborValue*> take(const TextMap& m, std::string_view key) {
  CborValue* found = nullptr;
  for (const auto& [k, v] : m) {
    if (k != key) continue;
    if (found) return fail(Kind::kCbor);
    found = v;
  }
  if (!found) return fail(Kind::kCbor);
  return found;
}

AppAttestResult<std::vector<uint8_t>*> byte_string(CborValue* v) {
  if (v->type != CborValue::Type::kBytes) return fail(Kind::kCbor);
  return &v->bytes;
}

// ---- authenticator data

struct AuthHeader {
  Bytes rp_id_hash;
  uint8_t flags = 0;
  uint32_t counter = 0;
};

AuthHeader header_of(Bytes b) {
  return {b.subspan(0, 32), b[32],
          (uint32_t{b[33]} << 24) | (uint32_t{b[34]} << 16) | (uint32_t{b[35]} << 8) | b[36]};
}

bool rp_id_ok(const AuthHeader& h, std::string_view app_id) {
  auto digest = crypto::sha256(crypto::bytes_of(app_id));
  return eq(h.rp_id_hash, digest);
}

struct AuthData {
  AuthHeader header;
  Bytes aaguid;
  Bytes credential_id;
  Bytes cose_key;
  std::optional<Bytes> extensions;
};

// The bytes after a point must be one CBOR item and nothing else.
AppAttestResult<std::optional<Bytes>> trailing_extensions(Bytes rest) {
  if (rest.empty()) return std::optional<Bytes>{};
  auto item = read_cbor(rest, kAppAttestCborDepth);
  if (!item) return fail(Kind::kExtensionsMalformed);
  if (!item->rest.empty()) return fail(Kind::kAuthDataMalformed);
  return std::optional<Bytes>{rest};
}

AppAttestResult<AuthData> parse_auth_data(Bytes b) {
  const size_t n = b.size();
  if (n < 37) return fail(Kind::kAuthDataMalformed);
  AuthData a;
  a.header = header_of(b);
  if (!(a.header.flags & 0x40)) return fail(Kind::kAuthDataMalformed);
  if (n < 55) return fail(Kind::kAuthDataMalformed);
  const size_t l = (size_t{b[53]} << 8) | b[54];
  if (n - 55 < l) return fail(Kind::kAuthDataMalformed);
  a.aaguid = b.subspan(37, 16);
  a.credential_id = b.subspan(55, l);
  auto cose = read_cbor(b.subspan(55 + l), kAppAttestCborDepth);
  if (!cose) return fail(Kind::kCoseKeyMalformed);
  a.cose_key = cose->value.raw;
  auto ext = trailing_extensions(cose->rest);
  if (!ext) return std::unexpected(ext.error());
  a.extensions = *ext;
  return a;
}

AppAttestResult<void> check_cose_key(Bytes cose_key, Bytes public_key) {
  auto item = read_cbor(cose_key, kAppAttestCborDepth);
  if (!item || !item->rest.empty() || item->value.type != CborValue::Type::kMap) {
    return fail(Kind::kCoseKeyMalformed);
  }
  const CborValue *kty = nullptr, *alg = nullptr, *crv = nullptr, *x = nullptr, *y = nullptr;
  auto& items = item->value.items;
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    auto key = items[i].as_int();
    if (!key) continue;
    const CborValue** slot = nullptr;
    switch (*key) {
      case 1:
        slot = &kty;
        break;
      case 3:
        slot = &alg;
        break;
      case -1:
        slot = &crv;
        break;
      case -2:
        slot = &x;
        break;
      case -3:
        slot = &y;
        break;
      default:
        continue;
    }
    if (*slot) return fail(Kind::kCoseKeyMalformed);
    *slot = &items[i + 1];
  }
  if (alg && alg->as_int() != -7) return fail(Kind::kCoseKeyMalformed);
  if (!kty || kty->as_int() != 2 || !crv || crv->as_int() != 1)
    return fail(Kind::kCoseKeyMalformed);
  if (!x || x->type != CborValue::Type::kBytes || !y || y->type != CborValue::Type::kBytes) {
    return fail(Kind::kCoseKeyMalformed);
  }
  if (!eq(x->bytes, public_key.subspan(1, 32)) || !eq(y->bytes, public_key.subspan(33, 32))) {
    return fail(Kind::kCoseKeyMismatch);
  }
  return {};
}

// ---- certificates

AppAttestResult<std::vector<uint8_t>> credential_key(const Certificate& cert) {
  auto bits = der::whole_bytes_of_bit_string(cert.key_bits());
  if (!bits || bits->size() != 65 || (*bits)[0] != 0x04 ||
      !EcPublicKey::from_sec1(Curve::kP256, *bits)) {
    return fail(Kind::kCredentialKey);
  }
  return std::vector<uint8_t>(bits->begin(), bits->end());
}

std::optional<EcPublicKey> p384_key(const Certificate& cert) {
  auto bits = der::whole_bytes_of_bit_string(cert.key_bits());
  if (!bits) return std::nullopt;
  return EcPublicKey::from_sec1(Curve::kP384, *bits);
}

bool signed_by(const Certificate& cert, Bytes expected_issuer, const EcPublicKey& key) {
  const Bytes outer = cert.outer_signature_algorithm();
  if (!eq(outer, cert.inner_signature_algorithm())) return false;
  const bool sha256 = eq(outer, kEcdsaSha256);
  if (!sha256 && !eq(outer, kEcdsaSha384)) return false;
  auto issuer = cert.issuer_der();
  if (!issuer || !eq(*issuer, expected_issuer)) return false;
  auto bits = der::whole_bytes_of_bit_string(cert.signature_bits());
  if (!bits) return false;
  auto sig = parse_der_signature(*bits);
  if (!sig || sig->r.size() > 48 || sig->s.size() > 48 || !key.in_range(*sig)) return false;
  return sha256 ? key.verify_sha256(cert.tbs_der(), *bits)
                : key.verify_sha384(cert.tbs_der(), *bits);
}

bool valid_at(const Certificate& c, uint64_t t) {
  const uint64_t nb = c.not_before(), na = c.not_after();
  const uint64_t lo = nb > 60 ? nb - 60 : 0;
  const uint64_t hi = na > UINT64_MAX - 60 ? UINT64_MAX : na + 60;
  return t >= lo && t <= hi;
}

std::array<uint8_t, 32> nonce_of(Bytes auth_data, Bytes client_data_hash) {
  return crypto::sha256_parts({auth_data, client_data_hash});
}

AppAttestResult<void> check_category(const AppAttestExtensions& ext) {
  if (!ext.validation_category) return fail(Kind::kCategoryMissing);
  if (*ext.validation_category != 6) {
    AppAttestError e = AppAttestError::of(Kind::kCategoryNotDeveloperId);
    e.category = *ext.validation_category;
    return std::unexpected(e);
  }
  return {};
}

}  // namespace

std::span<const uint8_t> required_key_access() { return kKeyAccess; }

std::string AppAttestError::to_string() const {
  static constexpr const char* kNames[] = {"TooLarge",
                                           "Cbor",
                                           "TooDeep",
                                           "WrongFormat",
                                           "ChainLength",
                                           "CertMalformed",
                                           "CertNotValidNow",
                                           "IntermediateNotCa",
                                           "RootAsIntermediate",
                                           "ChainSignature",
                                           "UntrustedRoot",
                                           "NonceMissing",
                                           "NonceMismatch",
                                           "AuthDataMalformed",
                                           "ExtensionsMalformed",
                                           "CdHashNotSha256",
                                           "RpIdMismatch",
                                           "CounterNotZero",
                                           "DevelopmentAaguid",
                                           "UnknownAaguid",
                                           "CredentialKey",
                                           "CredentialIdMismatch",
                                           "CoseKeyMalformed",
                                           "CoseKeyMismatch",
                                           "RootMalformed",
                                           "KeyAccessMissing",
                                           "KeyAccessMismatch",
                                           "CategoryMissing",
                                           "CategoryNotDeveloperId",
                                           "AssertionSignature",
                                           "CounterNotIncreasing"};
  const std::string name = kNames[static_cast<size_t>(kind)];
  switch (kind) {
    case Kind::kTooLarge:
      return fmt::format("{} {{ len: {}, max: {} }}", name, len, max);
    case Kind::kChainLength:
      return fmt::format("{} {{ found: {} }}", name, found);
    case Kind::kCertMalformed:
    case Kind::kCertNotValidNow:
      return fmt::format("{} {{ index: {} }}", name, index);
    case Kind::kCdHashNotSha256:
      return fmt::format("{} {{ hash_type: {}, len: {} }}", name,
                         hash_type ? fmt::format("Some({})", *hash_type) : "None", len);
    case Kind::kCounterNotZero:
      return fmt::format("{} {{ counter: {} }}", name, counter);
    case Kind::kCategoryNotDeveloperId:
      return fmt::format("{} {{ category: {} }}", name, category);
    case Kind::kCounterNotIncreasing:
      return fmt::format("{} {{ counter: {}, stored: {} }}", name, counter, stored);
    default:
      return name;
  }
}

AppAttestResult<AppAttestExtensions> AppAttestExtensions::read(std::optional<Bytes> bytes) {
  AppAttestExtensions out;
  if (!bytes) return out;
  auto item = read_cbor(*bytes, kAppAttestCborDepth);
  if (!item || item->value.type != CborValue::Type::kMap) return fail(Kind::kExtensionsMalformed);
  const CborValue *version = nullptr, *category = nullptr, *hash = nullptr, *type = nullptr;
  auto& items = item->value.items;
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    if (items[i].type != CborValue::Type::kText) continue;
    const std::string_view key = items[i].text();
    const CborValue** slot = key == "apple_bundle_version_01"        ? &version
                             : key == "apple_validation_category_01" ? &category
                             : key == "apple_cd_hash_hash_01"        ? &hash
                             : key == "apple_cd_hash_type_01"        ? &type
                                                                     : nullptr;
    if (!slot) continue;
    if (*slot) return fail(Kind::kExtensionsMalformed);
    *slot = &items[i + 1];
  }
  if (category) {
    if (category->type != CborValue::Type::kBytes || category->bytes.size() != 4) {
      return fail(Kind::kExtensionsMalformed);
    }
    const auto& b = category->bytes;
    out.validation_category =
        uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
  }
  if (version) {
    if (version->type != CborValue::Type::kText) return fail(Kind::kExtensionsMalformed);
    out.bundle_version = std::string(version->text());
  }
  if ((hash && hash->type != CborValue::Type::kBytes) ||
      (type && type->type != CborValue::Type::kBytes)) {
    return fail(Kind::kExtensionsMalformed);
  }
  if (hash || type) {
    const bool type_is_byte = type && type->bytes.size() == 1;
    if (hash && hash->bytes.size() == 32 && type_is_byte && type->bytes[0] == 2) {
      std::array<uint8_t, 32> h;
      std::copy(hash->bytes.begin(), hash->bytes.end(), h.begin());
      out.cd_hash = h;
    } else {
      AppAttestError e = AppAttestError::of(Kind::kCdHashNotSha256);
      if (type_is_byte) e.hash_type = type->bytes[0];
      e.len = hash ? hash->bytes.size() : 0;
      return std::unexpected(e);
    }
  }
  return out;
}

AppAttestResult<AppAttestVerifier> AppAttestVerifier::create(Bytes root_der) {
  auto cert = Certificate::parse(root_der);
  if (!cert) return fail(Kind::kRootMalformed);
  auto subject = cert->subject_der();
  auto key = p384_key(*cert);
  if (!subject || !key) return fail(Kind::kRootMalformed);
  return AppAttestVerifier(std::move(*subject), std::move(*key));
}

AppAttestResult<AttestedKey> AppAttestVerifier::verify_attestation(
    Bytes object, std::span<const uint8_t, 32> client_data_hash, std::string_view app_id,
    uint64_t now) const {
  if (object.size() > kAppAttestMaxBytes) {
    AppAttestError e = AppAttestError::of(Kind::kTooLarge);
    e.len = object.size();
    e.max = kAppAttestMaxBytes;
    return std::unexpected(e);
  }
  auto top = cbor(object);
  if (!top) return std::unexpected(top.error());
  if (!top->rest.empty()) return fail(Kind::kCbor);
  auto map = text_map(top->value);
  if (!map) return std::unexpected(map.error());

  auto fmt_v = take(*map, "fmt");
  if (!fmt_v) return std::unexpected(fmt_v.error());
  if ((*fmt_v)->type != CborValue::Type::kText) return fail(Kind::kCbor);
  if ((*fmt_v)->text() != "apple-appattest") return fail(Kind::kWrongFormat);

  auto stmt_v = take(*map, "attStmt");
  if (!stmt_v) return std::unexpected(stmt_v.error());
  auto stmt = text_map(**stmt_v);
  if (!stmt) return std::unexpected(stmt.error());
  auto x5c_v = take(*stmt, "x5c");
  if (!x5c_v) return std::unexpected(x5c_v.error());
  if ((*x5c_v)->type != CborValue::Type::kArray) return fail(Kind::kCbor);
  std::vector<std::vector<uint8_t>*> x5c;
  for (auto& c : (*x5c_v)->items) {
    auto b = byte_string(&c);
    if (!b) return std::unexpected(b.error());
    x5c.push_back(*b);
  }
  auto receipt_v = take(*stmt, "receipt");
  if (!receipt_v) return std::unexpected(receipt_v.error());
  auto receipt = byte_string(*receipt_v);
  if (!receipt) return std::unexpected(receipt.error());
  auto auth_v = take(*map, "authData");
  if (!auth_v) return std::unexpected(auth_v.error());
  auto auth_bytes = byte_string(*auth_v);
  if (!auth_bytes) return std::unexpected(auth_bytes.error());
  const Bytes auth_data = **auth_bytes;

  // verify_apple_object
  if (x5c.size() != 2) {
    AppAttestError e = AppAttestError::of(Kind::kChainLength);
    e.found = x5c.size();
    return std::unexpected(e);
  }
  std::optional<Certificate> certs[2];
  for (size_t i = 0; i < 2; ++i) {
    certs[i] = Certificate::parse(*x5c[i]);
    if (!certs[i]) {
      AppAttestError e = AppAttestError::of(Kind::kCertMalformed);
      e.index = i;
      return std::unexpected(e);
    }
  }
  const Certificate& cred = *certs[0];
  const Certificate& inter = *certs[1];
  for (size_t i = 0; i < 2; ++i) {
    if (!valid_at(*certs[i], now)) {
      AppAttestError e = AppAttestError::of(Kind::kCertNotValidNow);
      e.index = i;
      return std::unexpected(e);
    }
  }
  if (!enforce_ca_constraints(inter, 1)) return fail(Kind::kIntermediateNotCa);
  auto inter_subject = inter.subject_der();
  if (!inter_subject) {
    AppAttestError e = AppAttestError::of(Kind::kCertMalformed);
    e.index = 1;
    return std::unexpected(e);
  }
  if (*inter_subject == root_subject_) return fail(Kind::kRootAsIntermediate);
  auto inter_key = p384_key(inter);
  if (!inter_key) return fail(Kind::kChainSignature);
  if (!signed_by(cred, *inter_subject, *inter_key)) return fail(Kind::kChainSignature);
  if (!signed_by(inter, root_subject_, root_key_)) return fail(Kind::kUntrustedRoot);

  auto nonces = cred.extensions_with(kOidAppAttestNonce);
  if (nonces.empty()) return fail(Kind::kNonceMissing);
  if (nonces.size() > 1) return fail(Kind::kNonceMismatch);
  const auto nonce = nonce_of(auth_data, client_data_hash);
  std::vector<uint8_t> want = {0x30, 0x24, 0xa1, 0x22, 0x04, 0x20};
  want.insert(want.end(), nonce.begin(), nonce.end());
  if (nonces[0]->value != want) return fail(Kind::kNonceMismatch);

  auto auth = parse_auth_data(auth_data);
  if (!auth) return std::unexpected(auth.error());
  if (!rp_id_ok(auth->header, app_id)) return fail(Kind::kRpIdMismatch);
  if (auth->header.counter != 0) {
    AppAttestError e = AppAttestError::of(Kind::kCounterNotZero);
    e.counter = auth->header.counter;
    return std::unexpected(e);
  }
  if (!eq(auth->aaguid, kProductionAaguid)) {
    if (eq(auth->aaguid, Bytes(reinterpret_cast<const uint8_t*>(kDevelopmentAaguid), 16))) {
      return fail(Kind::kDevelopmentAaguid);
    }
    return fail(Kind::kUnknownAaguid);
  }
  auto public_key = credential_key(cred);
  if (!public_key) return std::unexpected(public_key.error());
  const auto key_id = crypto::sha256(*public_key);
  if (!eq(auth->credential_id, key_id)) return fail(Kind::kCredentialIdMismatch);
  if (auto c = check_cose_key(auth->cose_key, *public_key); !c) return std::unexpected(c.error());
  auto ext = AppAttestExtensions::read(auth->extensions);
  if (!ext) return std::unexpected(ext.error());

  auto access = cred.extensions_with(kOidAppAttestKeyAccess);
  if (access.empty()) return fail(Kind::kKeyAccessMissing);
  if (access.size() > 1 || !eq(access[0]->value, kKeyAccess)) return fail(Kind::kKeyAccessMismatch);
  if (auto c = check_category(*ext); !c) return std::unexpected(c.error());

  AttestedKey out;
  out.receipt = **receipt;
  out.bundle_version = ext->bundle_version;
  out.key_id = key_id;
  out.cd_hash = ext->cd_hash;
  out.public_key = std::move(*public_key);
  return out;
}

AppAttestResult<VerifiedAssertion> verify_assertion(Bytes assertion,
                                                    std::span<const uint8_t, 32> client_data_hash,
                                                    Bytes stored_public_key,
                                                    std::string_view app_id,
                                                    uint32_t stored_counter) {
  if (assertion.size() > kAppAttestMaxBytes) {
    AppAttestError e = AppAttestError::of(Kind::kTooLarge);
    e.len = assertion.size();
    e.max = kAppAttestMaxBytes;
    return std::unexpected(e);
  }
  auto top = cbor(assertion);
  if (!top) return std::unexpected(top.error());
  if (!top->rest.empty()) return fail(Kind::kCbor);
  auto map = text_map(top->value);
  if (!map) return std::unexpected(map.error());
  auto sig_v = take(*map, "signature");
  if (!sig_v) return std::unexpected(sig_v.error());
  auto sig = byte_string(*sig_v);
  if (!sig) return std::unexpected(sig.error());
  auto auth_v = take(*map, "authenticatorData");
  if (!auth_v) return std::unexpected(auth_v.error());
  auto auth_bytes = byte_string(*auth_v);
  if (!auth_bytes) return std::unexpected(auth_bytes.error());
  const Bytes auth = **auth_bytes;

  if (auth.size() < 37) return fail(Kind::kAuthDataMalformed);
  const AuthHeader header = header_of(auth);
  auto ext_bytes = trailing_extensions(auth.subspan(37));
  if (!ext_bytes) return std::unexpected(ext_bytes.error());
  auto ext = AppAttestExtensions::read(*ext_bytes);
  if (!ext) return std::unexpected(ext.error());

  auto key = EcPublicKey::from_sec1(Curve::kP256, stored_public_key);
  if (!key) return fail(Kind::kCredentialKey);
  const auto nonce = nonce_of(auth, client_data_hash);
  if (!key->verify_sha256(nonce, **sig)) return fail(Kind::kAssertionSignature);
  if (!rp_id_ok(header, app_id)) return fail(Kind::kRpIdMismatch);
  if (header.counter <= stored_counter) {
    AppAttestError e = AppAttestError::of(Kind::kCounterNotIncreasing);
    e.counter = header.counter;
    e.stored = stored_counter;
    return std::unexpected(e);
  }
  if (auto c = check_category(*ext); !c) return std::unexpected(c.error());
  return VerifiedAssertion{header.counter, ext->cd_hash};
}

std::array<uint8_t, 32> app_attest_client_data_hash(std::span<const uint8_t, 32> challenge,
                                                    Bytes origin,
                                                    std::span<const uint8_t, 16> node_id,
                                                    std::span<const uint8_t, 32> kx_public,
                                                    Bytes endpoint_id) {
  crypto::Sha256 h;
  h.update(crypto::bytes_of("quorvane-app-attest/1"));
  for (Bytes part : {Bytes(challenge), origin, Bytes(node_id), Bytes(kx_public), endpoint_id}) {
    const uint32_t len = part.size() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(part.size());
    const uint8_t le[4] = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                           static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 24)};
    h.update(le);
    h.update(part);
  }
  return h.finish();
}

}  // namespace quorvane::attestation

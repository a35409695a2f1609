#include "attestation/app_attest.h"

#include <gtest/gtest.h>

#include <functional>

#include "attestation/cbor.h"
#include "attestation/producer.h"
#include "attestation/test_support.h"
#include "crypto/hash.h"

namespace quorvane::attestation {
namespace {

using testing::TestKey;
using Kind = AppAttestError::Kind;
using Buf = std::vector<uint8_t>;

// ---- a small CBOR writer for building documents

namespace cb {
Buf head(uint8_t major, uint64_t n) {
  Buf out;
  const uint8_t m = static_cast<uint8_t>(major << 5);
  if (n < 24) {
    out.push_back(m | static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out = {static_cast<uint8_t>(m | 24), static_cast<uint8_t>(n)};
  } else if (n < 0x10000) {
    out = {static_cast<uint8_t>(m | 25), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  } else {
    out = {static_cast<uint8_t>(m | 26), static_cast<uint8_t>(n >> 24),
           static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  }
  return out;
}
Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Buf integer(int64_t v) {
  return v >= 0 ? head(0, static_cast<uint64_t>(v)) : head(1, static_cast<uint64_t>(-1 - v));
}
Buf bytes(const Buf& b) { return cat({head(2, b.size()), b}); }
Buf text(std::string_view s) { return cat({head(3, s.size()), Buf(s.begin(), s.end())}); }
Buf array(const std::vector<Buf>& items) {
  Buf out = head(4, items.size());
  for (const auto& i : items) out.insert(out.end(), i.begin(), i.end());
  return out;
}
Buf map(const std::vector<std::pair<Buf, Buf>>& entries) {
  Buf out = head(5, entries.size());
  for (const auto& [k, v] : entries) {
    out.insert(out.end(), k.begin(), k.end());
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}
}  // namespace cb

constexpr uint64_t kNow = 1800000000;
const std::string kAppId = "TEAM123456.com.example.desktop";

Buf aaguid_production() {
  Buf a = {'a', 'p', 'p', 'a', 't', 't', 'e', 's', 't'};
  a.resize(16, 0);
  return a;
}

// Everything an attestation object is made of; `build` assembles it with a
// local P-384 authority so every check runs for real.
struct AttCase {
  TestKey root = TestKey::generate(Curve::kP384);
  TestKey inter = TestKey::generate(Curve::kP384);
  P256PrivateKey cred = P256PrivateKey::generate();
  CertSpec root_spec = [] {
    auto s = ca_params("Test App Attestation Root CA");
    s.digest_bits = 384;
    return s;
  }();
  CertSpec inter_spec = [] {
    auto s = ca_params("Test App Attestation CA 1");
    s.issuer.common_name = "Test App Attestation Root CA";
    s.digest_bits = 384;
    return s;
  }();
  CertSpec cred_spec = testing::spec("credential", "Test App Attestation CA 1");
  evp_pkey_st* inter_signer = nullptr;   // default: inter
  evp_pkey_st* root_signer = nullptr;    // default: root
  evp_pkey_st* cred_subject = nullptr;   // default: cred
  evp_pkey_st* inter_subject = nullptr;  // default: inter
  int nonce_copies = 1;
  bool wrong_nonce = false;
  int key_access_copies = 1;
  Buf key_access{required_key_access().begin(), required_key_access().end()};

  std::string fmt = "apple-appattest";
  std::array<uint8_t, 32> client_data_hash{};
  std::string rp_app_id = kAppId;
  uint8_t flags = 0x41;
  uint32_t counter = 0;
  Buf aaguid = aaguid_production();
  std::optional<Buf> credential_id;  // default: SHA-256 of the key
  std::function<Buf(const Buf& x, const Buf& y)> cose = [](const Buf& x, const Buf& y) {
    return cb::map({{cb::integer(1), cb::integer(2)},
                    {cb::integer(3), cb::integer(-7)},
                    {cb::integer(-1), cb::integer(1)},
                    {cb::integer(-2), cb::bytes(x)},
                    {cb::integer(-3), cb::bytes(y)}});
  };
  std::optional<Buf> extensions =
      cb::map({{cb::text("apple_validation_category_01"), cb::bytes({6, 0, 0, 0})},
               {cb::text("apple_bundle_version_01"), cb::text("1.2.3")},
               {cb::text("apple_cd_hash_hash_01"), cb::bytes(Buf(32, 0xcd))},
               {cb::text("apple_cd_hash_type_01"), cb::bytes({2})}});
  Buf auth_trailer;  // bytes after the extensions
  std::function<void(Buf&)> patch_auth = [](Buf&) {};
  Buf receipt = Buf(1000, 0x52);
  std::function<std::vector<Buf>(AttCase&, Buf cred_der, Buf inter_der)> x5c = [](AttCase&, Buf c,
                                                                                  Buf i) {
    return std::vector<Buf>{c, i};
  };
  // The top-level map's entries, replaceable whole.
  std::function<Buf(AttCase&, const Buf& stmt, const Buf& auth)> top =
      [](AttCase& c, const Buf& stmt, const Buf& auth) {
        return cb::map({{cb::text("fmt"), cb::text(c.fmt)},
                        {cb::text("attStmt"), stmt},
                        {cb::text("authData"), cb::bytes(auth)}});
      };

  Buf root_der() { return testing::cert(root_spec, root.pkey.get(), root.pkey.get()); }

  Buf build() {
    const Buf pub = cred.public_point();
    const auto rp = crypto::sha256(crypto::bytes_of(rp_app_id));
    Buf auth(rp.begin(), rp.end());
    auth.push_back(flags);
    for (int s = 24; s >= 0; s -= 8) auth.push_back(static_cast<uint8_t>(counter >> s));
    auth.insert(auth.end(), aaguid.begin(), aaguid.end());
    const auto key_id = crypto::sha256(pub);
    const Buf cid = credential_id.value_or(Buf(key_id.begin(), key_id.end()));
    auth.push_back(static_cast<uint8_t>(cid.size() >> 8));
    auth.push_back(static_cast<uint8_t>(cid.size()));
    auth.insert(auth.end(), cid.begin(), cid.end());
    const Buf cose_key =
        cose(Buf(pub.begin() + 1, pub.begin() + 33), Buf(pub.begin() + 33, pub.end()));
    auth.insert(auth.end(), cose_key.begin(), cose_key.end());
    if (extensions) auth.insert(auth.end(), extensions->begin(), extensions->end());
    auth.insert(auth.end(), auth_trailer.begin(), auth_trailer.end());
    patch_auth(auth);

    const auto nonce = crypto::sha256_parts({auth, client_data_hash});
    Buf nonce_ext = {0x30, 0x24, 0xa1, 0x22, 0x04, 0x20};
    nonce_ext.insert(nonce_ext.end(), nonce.begin(), nonce.end());
    if (wrong_nonce) nonce_ext.back() ^= 1;
    CertSpec cs = cred_spec;
    for (int i = 0; i < nonce_copies; ++i)
      cs.extensions.push_back({std::string(kOidAppAttestNonce), false, nonce_ext});
    for (int i = 0; i < key_access_copies; ++i) {
      cs.extensions.push_back({std::string(kOidAppAttestKeyAccess), false, key_access});
    }
    const Buf cred_der = testing::cert(cs, cred_subject ? cred_subject : cred.pkey(),
                                       inter_signer ? inter_signer : inter.pkey.get());
    const Buf inter_der =
        testing::cert(inter_spec, inter_subject ? inter_subject : inter.pkey.get(),
                      root_signer ? root_signer : root.pkey.get());
    std::vector<Buf> certs;
    for (const auto& c : x5c(*this, cred_der, inter_der)) certs.push_back(cb::bytes(c));
    const Buf stmt =
        cb::map({{cb::text("x5c"), cb::array(certs)}, {cb::text("receipt"), cb::bytes(receipt)}});
    return top(*this, stmt, auth);
  }
};

AppAttestResult<AttestedKey> run(AttCase& c, const Buf& object) {
  auto v = AppAttestVerifier::create(c.root_der());
  EXPECT_TRUE(v);
  return v->verify_attestation(object, c.client_data_hash, kAppId, kNow);
}

TEST(AppAttest, AttestationStepsInOrder) {
  auto other384 = TestKey::generate(Curve::kP384);
  auto other256 = TestKey::generate(Curve::kP256);
  struct Row {
    const char* name;
    std::function<void(AttCase&)> mutate;
    std::string error;                       // AppAttestError text; empty: accepted
    std::function<Buf(Buf)> edit = nullptr;  // applied to the finished object
  };
  const Row rows[] = {
      {"accepted", [](AttCase&) {}, ""},
      {"trailing byte", [](AttCase&) {}, "Cbor",
       [](Buf b) {
         b.push_back(0);
         return b;
       }},
      {"top level is an array", [](AttCase&) {}, "Cbor", [](Buf) { return cb::array({}); }},
      {"nesting beyond four levels",
       [](AttCase& c) {
         c.top = [](AttCase& cc, const Buf& stmt, const Buf& auth) {
           return cb::map(
               {{cb::text("x"), cb::array({cb::array({cb::array({cb::array({cb::integer(1)})})})})},
                {cb::text("fmt"), cb::text(cc.fmt)},
                {cb::text("attStmt"), stmt},
                {cb::text("authData"), cb::bytes(auth)}});
         };
       },
       "TooDeep"},
      {"fmt twice",
       [](AttCase& c) {
         c.top = [](AttCase& cc, const Buf& stmt, const Buf& auth) {
           return cb::map({{cb::text("fmt"), cb::text(cc.fmt)},
                           {cb::text("fmt"), cb::text(cc.fmt)},
                           {cb::text("attStmt"), stmt},
                           {cb::text("authData"), cb::bytes(auth)}});
         };
       },
       "Cbor"},
      {"extra top-level key ignored",
       [](AttCase& c) {
         c.top = [](AttCase& cc, const Buf& stmt, const Buf& auth) {
           return cb::map({{cb::text("authData"), cb::bytes(auth)},
                           {cb::text("other"), cb::integer(5)},
                           {cb::text("attStmt"), stmt},
                           {cb::text("fmt"), cb::text(cc.fmt)}});
         };
       },
       ""},
      {"fmt as bytes",
       [](AttCase& c) {
         c.top = [](AttCase&, const Buf& stmt, const Buf& auth) {
           return cb::map({{cb::text("fmt"), cb::bytes({'a'})},
                           {cb::text("attStmt"), stmt},
                           {cb::text("authData"), cb::bytes(auth)}});
         };
       },
       "Cbor"},
      {"wrong fmt", [](AttCase& c) { c.fmt = "packed"; }, "WrongFormat"},
      {"x5c entry not bytes",
       [](AttCase& c) {
         c.top = [](AttCase& cc, const Buf&, const Buf& auth) {
           const Buf stmt = cb::map({{cb::text("x5c"), cb::array({cb::text("cert")})},
                                     {cb::text("receipt"), cb::bytes({})}});
           return cb::map({{cb::text("fmt"), cb::text(cc.fmt)},
                           {cb::text("attStmt"), stmt},
                           {cb::text("authData"), cb::bytes(auth)}});
         };
       },
       "Cbor"},
      {"three certificates",
       [](AttCase& c) { c.x5c = [](AttCase&, Buf a, Buf b) {
                          return std::vector<Buf>{a, b, b};
                        }; },
       "ChainLength { found: 3 }"},
      {"one certificate",
       [](AttCase& c) { c.x5c = [](AttCase&, Buf a, Buf) { return std::vector<Buf>{a}; }; },
       "ChainLength { found: 1 }"},
      {"credential not DER",
       [](AttCase& c) { c.x5c = [](AttCase&, Buf, Buf b) {
                          return std::vector<Buf>{{1, 2}, b};
                        }; },
       "CertMalformed { index: 0 }"},
      {"intermediate not DER",
       [](AttCase& c) { c.x5c = [](AttCase&, Buf a, Buf) {
                          return std::vector<Buf>{a, {}};
                        }; },
       "CertMalformed { index: 1 }"},
      {"not before 59 s ahead", [](AttCase& c) { c.cred_spec.not_before = kNow + 59; }, ""},
      {"not before 61 s ahead", [](AttCase& c) { c.cred_spec.not_before = kNow + 61; },
       "CertNotValidNow { index: 0 }"},
      {"intermediate expired", [](AttCase& c) { c.inter_spec.not_after = kNow - 61; },
       "CertNotValidNow { index: 1 }"},
      {"intermediate not a CA", [](AttCase& c) { c.inter_spec.extensions.clear(); },
       "IntermediateNotCa"},
      {"intermediate named as the root",
       [](AttCase& c) {
         c.inter_spec.subject.common_name = "Test App Attestation Root CA";
         c.cred_spec.issuer.common_name = "Test App Attestation Root CA";
       },
       "RootAsIntermediate"},
      {"intermediate key not P-384", [&](AttCase& c) { c.inter_subject = other256.pkey.get(); },
       "ChainSignature"},
      {"credential signed by another key",
       [&](AttCase& c) { c.inter_signer = other384.pkey.get(); }, "ChainSignature"},
      {"intermediate signed by another root",
       [&](AttCase& c) { c.root_signer = other384.pkey.get(); }, "UntrustedRoot"},
      {"nonce missing", [](AttCase& c) { c.nonce_copies = 0; }, "NonceMissing"},
      {"nonce twice", [](AttCase& c) { c.nonce_copies = 2; }, "NonceMismatch"},
      {"nonce wrong", [](AttCase& c) { c.wrong_nonce = true; }, "NonceMismatch"},
      {"attested-data flag clear", [](AttCase& c) { c.flags = 0x01; }, "AuthDataMalformed"},
      {"credential id longer than the data",
       [](AttCase& c) { c.patch_auth = [](Buf& a) { a[53] = a[54] = 0xff; }; },
       "AuthDataMalformed"},
      {"authenticator data cut before the credential id",
       [](AttCase& c) { c.patch_auth = [](Buf& a) { a.resize(54); }; }, "AuthDataMalformed"},
      {"COSE key unreadable",
       [](AttCase& c) {
         c.extensions.reset();
         c.cose = [](const Buf&, const Buf&) { return Buf{0x5a, 0xff}; };
       },
       "CoseKeyMalformed"},
      {"bytes after the extensions", [](AttCase& c) { c.auth_trailer = {0x01}; },
       "AuthDataMalformed"},
      {"unreadable extensions", [](AttCase& c) { c.extensions = Buf{0x5f}; },
       "ExtensionsMalformed"},
      {"relying party", [](AttCase& c) { c.rp_app_id = "OTHER.com.example"; }, "RpIdMismatch"},
      {"counter", [](AttCase& c) { c.counter = 5; }, "CounterNotZero { counter: 5 }"},
      {"development aaguid", [](AttCase& c) { c.aaguid = testing::bytes_of("appattestdevelop"); },
       "DevelopmentAaguid"},
      {"unknown aaguid", [](AttCase& c) { c.aaguid = Buf(16, 0); }, "UnknownAaguid"},
      {"credential key P-384", [&](AttCase& c) { c.cred_subject = other384.pkey.get(); },
       "CredentialKey"},
      {"credential id", [](AttCase& c) { c.credential_id = Buf(32, 1); }, "CredentialIdMismatch"},
      {"cose alg -35",
       [](AttCase& c) {
         c.cose = [](const Buf& x, const Buf& y) {
           return cb::map({{cb::integer(1), cb::integer(2)},
                           {cb::integer(3), cb::integer(-35)},
                           {cb::integer(-1), cb::integer(1)},
                           {cb::integer(-2), cb::bytes(x)},
                           {cb::integer(-3), cb::bytes(y)}});
         };
       },
       "CoseKeyMalformed"},
      {"cose without alg, with an extra key",
       [](AttCase& c) {
         c.cose = [](const Buf& x, const Buf& y) {
           return cb::map({{cb::integer(1), cb::integer(2)},
                           {cb::integer(4), cb::integer(9)},
                           {cb::integer(-1), cb::integer(1)},
                           {cb::integer(-2), cb::bytes(x)},
                           {cb::integer(-3), cb::bytes(y)}});
         };
       },
       ""},
      {"cose x of 31 bytes",
       [](AttCase& c) {
         c.cose = [](const Buf& x, const Buf& y) {
           return cb::map({{cb::integer(1), cb::integer(2)},
                           {cb::integer(-1), cb::integer(1)},
                           {cb::integer(-2), cb::bytes(Buf(x.begin(), x.end() - 1))},
                           {cb::integer(-3), cb::bytes(y)}});
         };
       },
       "CoseKeyMismatch"},
      {"category of three bytes",
       [](AttCase& c) {
         c.extensions = cb::map({{cb::text("apple_validation_category_01"), cb::bytes({6, 0, 0})}});
       },
       "ExtensionsMalformed"},
      {"extension key twice",
       [](AttCase& c) {
         c.extensions = cb::map({{cb::text("apple_bundle_version_01"), cb::text("1")},
                                 {cb::text("apple_bundle_version_01"), cb::text("1")}});
       },
       "ExtensionsMalformed"},
      {"extensions not a map", [](AttCase& c) { c.extensions = cb::array({}); },
       "ExtensionsMalformed"},
      {"bundle version not text",
       [](AttCase& c) {
         c.extensions = cb::map({{cb::text("apple_bundle_version_01"), cb::bytes({1})}});
       },
       "ExtensionsMalformed"},
      {"cose key given twice",
       [](AttCase& c) {
         c.cose = [](const Buf& x, const Buf& y) {
           return cb::map({{cb::integer(1), cb::integer(2)},
                           {cb::integer(1), cb::integer(2)},
                           {cb::integer(-1), cb::integer(1)},
                           {cb::integer(-2), cb::bytes(x)},
                           {cb::integer(-3), cb::bytes(y)}});
         };
       },
       "CoseKeyMalformed"},
      {"receipt missing",
       [](AttCase& c) {
         c.top = [](AttCase& cc, const Buf&, const Buf& auth) {
           const Buf stmt = cb::map({{cb::text("x5c"), cb::array({})}});
           return cb::map({{cb::text("fmt"), cb::text(cc.fmt)},
                           {cb::text("attStmt"), stmt},
                           {cb::text("authData"), cb::bytes(auth)}});
         };
       },
       "Cbor"},
      {"non-text key at the top",
       [](AttCase& c) {
         c.top = [](AttCase& cc, const Buf& stmt, const Buf& auth) {
           return cb::map({{cb::integer(1), cb::integer(1)},
                           {cb::text("fmt"), cb::text(cc.fmt)},
                           {cb::text("attStmt"), stmt},
                           {cb::text("authData"), cb::bytes(auth)}});
         };
       },
       "Cbor"},
      {"cd hash of 20 bytes, type 1",
       [](AttCase& c) {
         c.extensions = cb::map({{cb::text("apple_cd_hash_hash_01"), cb::bytes(Buf(20, 1))},
                                 {cb::text("apple_cd_hash_type_01"), cb::bytes({1})}});
       },
       "CdHashNotSha256 { hash_type: Some(1), len: 20 }"},
      {"cd hash without type",
       [](AttCase& c) {
         c.extensions = cb::map({{cb::text("apple_cd_hash_hash_01"), cb::bytes(Buf(32, 1))}});
       },
       "CdHashNotSha256 { hash_type: None, len: 32 }"},
      {"key access missing", [](AttCase& c) { c.key_access_copies = 0; }, "KeyAccessMissing"},
      {"key access twice", [](AttCase& c) { c.key_access_copies = 2; }, "KeyAccessMismatch"},
      {"key access differs", [](AttCase& c) { c.key_access.back() = 2; }, "KeyAccessMismatch"},
      {"extension flag set, no extensions",
       [](AttCase& c) {
         c.flags = 0xC1;
         c.extensions.reset();
       },
       "CategoryMissing"},
      {"category big-endian",
       [](AttCase& c) {
         c.extensions =
             cb::map({{cb::text("apple_validation_category_01"), cb::bytes({0, 0, 0, 6})}});
       },
       "CategoryNotDeveloperId { category: 100663296 }"},
  };
  for (const auto& row : rows) {
    AttCase c;
    row.mutate(c);
    Buf object = c.build();
    if (row.edit) object = row.edit(object);
    auto got = run(c, object);
    if (row.error.empty()) {
      ASSERT_TRUE(got) << row.name << ": " << got.error().to_string();
      EXPECT_EQ(got->public_key, c.cred.public_point()) << row.name;
      const auto id = crypto::sha256(c.cred.public_point());
      EXPECT_EQ(got->key_id, id);
      EXPECT_EQ(got->receipt, c.receipt);
    } else {
      ASSERT_FALSE(got) << row.name;
      EXPECT_EQ(got.error().to_string(), row.error) << row.name;
    }
  }
}

TEST(AppAttest, AcceptedFieldsAndSizeCap) {
  AttCase c;
  Buf object = c.build();
  // Grow the receipt so the object is exactly at the cap. Every build signs
  // afresh and ECDSA signatures vary in length by a byte or two, so keep
  // adjusting until one build lands on the cap.
  for (int i = 0; i < 500 && object.size() != kAppAttestMaxBytes; ++i) {
    c.receipt.resize(c.receipt.size() + kAppAttestMaxBytes - object.size(), 0x52);
    object = c.build();
  }
  ASSERT_EQ(object.size(), kAppAttestMaxBytes);
  auto got = run(c, object);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->bundle_version, "1.2.3");
  EXPECT_EQ(got->cd_hash, (std::array<uint8_t, 32>{[] {
              std::array<uint8_t, 32> a;
              a.fill(0xcd);
              return a;
            }()}));
  object.push_back(0);
  auto big = run(c, object);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().to_string(), "TooLarge { len: 32769, max: 32768 }");

  // No code directory hash at all is no error.
  AttCase no_hash;
  no_hash.extensions =
      cb::map({{cb::text("apple_validation_category_01"), cb::bytes({6, 0, 0, 0})}});
  auto plain = run(no_hash, no_hash.build());
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_FALSE(plain->cd_hash);
  EXPECT_FALSE(plain->bundle_version);

  EXPECT_EQ(AppAttestVerifier::create(testing::bytes_of("x")).error().to_string(), "RootMalformed");
  auto p256 = TestKey::generate(Curve::kP256);
  EXPECT_FALSE(
      AppAttestVerifier::create(testing::cert(ca_params("R"), p256.pkey.get(), p256.pkey.get())));
}

// ---- assertions

struct AsCase {
  P256PrivateKey key = P256PrivateKey::generate();
  std::array<uint8_t, 32> client_data_hash{};
  std::string rp_app_id = kAppId;
  uint32_t counter = 1;
  uint32_t stored = 0;
  std::optional<Buf> extensions =
      cb::map({{cb::text("apple_validation_category_01"), cb::bytes({6, 0, 0, 0})},
               {cb::text("apple_cd_hash_hash_01"), cb::bytes(Buf(32, 7))},
               {cb::text("apple_cd_hash_type_01"), cb::bytes({2})}});
  Buf trailer;
  Buf stored_key;
  bool garble_signature = false;

  Buf auth() const {
    const auto rp = crypto::sha256(crypto::bytes_of(rp_app_id));
    Buf a(rp.begin(), rp.end());
    a.push_back(0x01);
    for (int s = 24; s >= 0; s -= 8) a.push_back(static_cast<uint8_t>(counter >> s));
    if (extensions) a.insert(a.end(), extensions->begin(), extensions->end());
    a.insert(a.end(), trailer.begin(), trailer.end());
    return a;
  }
  Buf build() const {
    const Buf a = auth();
    const auto nonce = crypto::sha256_parts({a, client_data_hash});
    Buf sig = key.sign_sha256(nonce);
    if (garble_signature) sig.back() ^= 1;
    return cb::map(
        {{cb::text("signature"), cb::bytes(sig)}, {cb::text("authenticatorData"), cb::bytes(a)}});
  }
};

TEST(AppAttest, AssertionStepsInOrder) {
  struct Row {
    const char* name;
    std::function<void(AsCase&)> mutate;
    std::string error;
    std::function<Buf(const AsCase&)> object = nullptr;
  };
  const Row rows[] = {
      {"accepted", [](AsCase&) {}, ""},
      {"too large", [](AsCase&) {}, "TooLarge { len: 32769, max: 32768 }",
       [](const AsCase&) { return Buf(32769, 0); }},
      {"signature missing", [](AsCase&) {}, "Cbor",
       [](const AsCase& c) {
         return cb::map({{cb::text("authenticatorData"), cb::bytes(c.auth())}});
       }},
      {"short authenticator data", [](AsCase&) {}, "AuthDataMalformed",
       [](const AsCase&) {
         return cb::map({{cb::text("signature"), cb::bytes({1})},
                         {cb::text("authenticatorData"), cb::bytes(Buf(36, 0))}});
       }},
      {"unreadable extensions", [](AsCase& c) { c.extensions = Buf{0x1c}; }, "ExtensionsMalformed"},
      {"bytes after the extensions", [](AsCase& c) { c.trailer = {0}; }, "AuthDataMalformed"},
      {"cd hash type 1",
       [](AsCase& c) {
         c.extensions = cb::map({{cb::text("apple_cd_hash_hash_01"), cb::bytes(Buf(32, 1))},
                                 {cb::text("apple_cd_hash_type_01"), cb::bytes({1})}});
       },
       "CdHashNotSha256 { hash_type: Some(1), len: 32 }"},
      {"stored key",
       [](AsCase& c) {
         c.stored_key = {4, 1};
       },
       "CredentialKey"},
      {"signature", [](AsCase& c) { c.garble_signature = true; }, "AssertionSignature"},
      {"relying party", [](AsCase& c) { c.rp_app_id = "x"; }, "RpIdMismatch"},
      {"counter equal",
       [](AsCase& c) {
         c.counter = 4;
         c.stored = 4;
       },
       "CounterNotIncreasing { counter: 4, stored: 4 }"},
      {"exactly 37 bytes", [](AsCase& c) { c.extensions.reset(); }, "CategoryMissing"},
      {"category 7",
       [](AsCase& c) {
         c.extensions =
             cb::map({{cb::text("apple_validation_category_01"), cb::bytes({7, 0, 0, 0})}});
       },
       "CategoryNotDeveloperId { category: 7 }"},
  };
  for (const auto& row : rows) {
    AsCase c;
    row.mutate(c);
    const Buf object = row.object ? row.object(c) : c.build();
    const Buf stored_key = c.stored_key.empty() ? c.key.public_point() : c.stored_key;
    auto got = verify_assertion(object, c.client_data_hash, stored_key, kAppId, c.stored);
    if (row.error.empty()) {
      ASSERT_TRUE(got) << row.name << ": " << got.error().to_string();
      EXPECT_EQ(got->counter, 1u);
      EXPECT_EQ((*got->cd_hash)[0], 7);
    } else {
      ASSERT_FALSE(got) << row.name;
      EXPECT_EQ(got.error().to_string(), row.error) << row.name;
    }
  }
}

TEST(AppAttest, ClientDataHash) {
  std::array<uint8_t, 32> challenge{}, kx{};
  std::array<uint8_t, 16> node{};
  challenge.fill(1);
  node.fill(2);
  kx.fill(3);
  Buf preimage = testing::bytes_of("quorvane-app-attest/1");
  auto part = [&](const Buf& b) {
    const uint32_t n = static_cast<uint32_t>(b.size());
    preimage.insert(preimage.end(), {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0, 0});
    preimage.insert(preimage.end(), b.begin(), b.end());
  };
  part(Buf(challenge.begin(), challenge.end()));
  part({});
  part(Buf(node.begin(), node.end()));
  part(Buf(kx.begin(), kx.end()));
  part({});
  EXPECT_EQ(preimage.size(), 121u);
  EXPECT_EQ(app_attest_client_data_hash(challenge, {}, node, kx, {}), crypto::sha256(preimage));
  const Buf origin = testing::bytes_of("https://x");
  EXPECT_NE(app_attest_client_data_hash(challenge, origin, node, kx, {}),
            app_attest_client_data_hash(challenge, {}, node, kx, origin));
}

}  // namespace
}  // namespace quorvane::attestation

#include "attestation/cert_builder.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

namespace quorvane::attestation {
namespace {

X509_NAME* make_name(const NameSpec& n) {
  X509_NAME* name = X509_NAME_new();
  const int type = n.type == NameSpec::Type::kUtf8 ? MBSTRING_UTF8 : V_ASN1_PRINTABLESTRING;
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, type,
                                 reinterpret_cast<const unsigned char*>(n.common_name.data()),
                                 static_cast<int>(n.common_name.size()), -1, 0) != 1) {
    X509_NAME_free(name);
    return nullptr;
  }
  // MBSTRING_UTF8 may pick another type for plain ASCII; force UTF8String.
  if (n.type == NameSpec::Type::kUtf8) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, 0);
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
    s->type = V_ASN1_UTF8STRING;
  }
  return name;
}

std::vector<uint8_t> der_len(size_t n) {
  if (n < 0x80) return {static_cast<uint8_t>(n)};
  if (n < 0x100) return {0x81, static_cast<uint8_t>(n)};
  return {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

std::vector<uint8_t> tlv(uint8_t tag, const std::vector<uint8_t>& content) {
  std::vector<uint8_t> out{tag};
  auto l = der_len(content.size());
  out.insert(out.end(), l.begin(), l.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

}  // namespace

std::expected<std::vector<uint8_t>, std::string> build_certificate(const CertSpec& spec,
                                                                   evp_pkey_st* subject_key,
                                                                   evp_pkey_st* issuer_key) {
  X509* x = X509_new();
  auto fail = [&](const char* what) -> std::expected<std::vector<uint8_t>, std::string> {
    X509_free(x);
    return std::unexpected(std::string(what));
  };
  if (x == nullptr) return fail("certificate allocation");
  X509_set_version(x, 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), spec.serial);
  X509_NAME* subject = make_name(spec.subject);
  X509_NAME* issuer = make_name(spec.issuer);
  const bool names_ok = subject && issuer && X509_set_subject_name(x, subject) == 1 &&
                        X509_set_issuer_name(x, issuer) == 1;
  X509_NAME_free(subject);
  X509_NAME_free(issuer);
  if (!names_ok) return fail("cert names");
  if (!ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(spec.not_before)) ||
      !ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(spec.not_after))) {
    return fail("cert validity");
  }
  if (X509_set_pubkey(x, subject_key) != 1) return fail("cert public key");
  for (const auto& e : spec.extensions) {
    ASN1_OBJECT* obj = OBJ_txt2obj(e.oid.c_str(), 1);
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(data, e.value.data(), static_cast<int>(e.value.size()));
    X509_EXTENSION* ext =
        obj ? X509_EXTENSION_create_by_OBJ(nullptr, obj, e.critical ? 1 : 0, data) : nullptr;
    const bool ok = ext != nullptr && X509_add_ext(x, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(data);
    ASN1_OBJECT_free(obj);
    if (!ok) return fail("cert extension");
  }
  const EVP_MD* md = spec.digest_bits == 384 ? EVP_sha384() : EVP_sha256();
  if (X509_sign(x, issuer_key, md) <= 0) return fail("cert signature");
  unsigned char* out = nullptr;
  const int len = i2d_X509(x, &out);
  if (len <= 0) return fail("cert encoding");
  std::vector<uint8_t> der(out, out + len);
  OPENSSL_free(out);
  X509_free(x);
  return der;
}

ExtensionSpec basic_constraints_ext(bool ca, std::optional<uint8_t> path_len, bool critical) {
  std::vector<uint8_t> content;
  if (ca) content = {0x01, 0x01, 0xFF};
  if (path_len) {
    auto i = tlv(0x02, *path_len & 0x80 ? std::vector<uint8_t>{0, *path_len}
                                        : std::vector<uint8_t>{*path_len});
    content.insert(content.end(), i.begin(), i.end());
  }
  return {"2.5.29.19", critical, tlv(0x30, content)};
}

ExtensionSpec key_usage_ext(std::initializer_list<int> bits) {
  uint16_t mask = 0;
  int highest = 0;
  for (int b : bits) {
    mask |= static_cast<uint16_t>(0x8000u >> b);
    highest = std::max(highest, b);
  }
  std::vector<uint8_t> content;
  if (highest < 8) {
    content = {static_cast<uint8_t>(7 - highest), static_cast<uint8_t>(mask >> 8)};
  } else {
    content = {static_cast<uint8_t>(15 - highest), static_cast<uint8_t>(mask >> 8),
               static_cast<uint8_t>(mask)};
  }
  return {"2.5.29.15", true, tlv(0x03, content)};
}

std::expected<ExtensionSpec, std::string> dns_san_ext(const std::string& dns_name) {
  for (char c : dns_name) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::unexpected("cert params");
  }
  std::vector<uint8_t> name(dns_name.begin(), dns_name.end());
  return ExtensionSpec{"2.5.29.17", false, tlv(0x30, tlv(0x82, name))};
}

}  // namespace quorvane::attestation

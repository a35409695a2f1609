#include "attestation/x509.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace quorvane::attestation {
namespace {

std::optional<uint64_t> seconds_of(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  const time_t secs = timegm(&tm);
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

std::optional<std::vector<uint8_t>> name_der(const X509_NAME* name) {
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (name == nullptr || X509_NAME_get0_der(const_cast<X509_NAME*>(name), &p, &len) != 1) {
    return std::nullopt;
  }
  return std::vector<uint8_t>(p, p + len);
}

std::string oid_text(const ASN1_OBJECT* obj) {
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::optional<Certificate> Certificate::parse(std::span<const uint8_t> bytes) {
  Certificate c;
  c.der_.assign(bytes.begin(), bytes.end());
  const unsigned char* p = c.der_.data();
  c.x_ = d2i_X509(nullptr, &p, static_cast<long>(c.der_.size()));
  if (c.x_ == nullptr) return std::nullopt;
  if (p != c.der_.data() + c.der_.size()) return std::nullopt;
  auto parts = der::walk_certificate(c.der_);
  if (!parts || parts->signature.whole.empty()) return std::nullopt;
  c.parts_ = *parts;
  auto bits = der::spki_bit_string(parts->spki);
  if (!bits) return std::nullopt;
  c.key_bits_ = *bits;
  // The inner signature algorithm: the element after the serial number.
  std::span<const uint8_t> rest = parts->tbs.contents;
  if (!rest.empty() && rest[0] == 0xA0) rest = rest.subspan(der::read(rest)->whole.size());
  rest = rest.subspan(der::read(rest)->whole.size());
  c.inner_sig_alg_ = der::read(rest)->whole;

  auto nb = seconds_of(X509_get0_notBefore(c.x_));
  auto na = seconds_of(X509_get0_notAfter(c.x_));
  if (!nb || !na) return std::nullopt;
  c.not_before_ = *nb;
  c.not_after_ = *na;

  const int count = X509_get_ext_count(c.x_);
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* ext = X509_get_ext(c.x_, i);
    CertExtension e;
    e.oid = oid_text(X509_EXTENSION_get_object(ext));
    e.critical = X509_EXTENSION_get_critical(ext) == 1;
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    e.value.assign(ASN1_STRING_get0_data(data),
                   ASN1_STRING_get0_data(data) + ASN1_STRING_length(data));
    c.extensions_.push_back(std::move(e));
  }
  return c;
}

Certificate::Certificate(Certificate&& o) noexcept
    : der_(std::move(o.der_)),
      x_(o.x_),
      parts_(o.parts_),
      key_bits_(o.key_bits_),
      inner_sig_alg_(o.inner_sig_alg_),
      not_before_(o.not_before_),
      not_after_(o.not_after_),
      extensions_(std::move(o.extensions_)) {
  o.x_ = nullptr;
}

Certificate& Certificate::operator=(Certificate&& o) noexcept {
  if (this != &o) {
    X509_free(x_);
    der_ = std::move(o.der_);
    x_ = o.x_;
    o.x_ = nullptr;
    parts_ = o.parts_;
    key_bits_ = o.key_bits_;
    inner_sig_alg_ = o.inner_sig_alg_;
    not_before_ = o.not_before_;
    not_after_ = o.not_after_;
    extensions_ = std::move(o.extensions_);
  }
  return *this;
}

Certificate::~Certificate() { X509_free(x_); }

std::optional<std::vector<uint8_t>> Certificate::issuer_der() const {
  return name_der(X509_get_issuer_name(x_));
}
std::optional<std::vector<uint8_t>> Certificate::subject_der() const {
  return name_der(X509_get_subject_name(x_));
}

std::vector<const CertExtension*> Certificate::extensions_with(std::string_view oid) const {
  std::vector<const CertExtension*> out;
  for (const auto& e : extensions_) {
    if (e.oid == oid) out.push_back(&e);
  }
  return out;
}

std::vector<uint8_t> oid_der(std::string_view dotted) {
  ASN1_OBJECT* obj = OBJ_txt2obj(std::string(dotted).c_str(), 1);
  if (obj == nullptr) return {};
  const unsigned char* data = OBJ_get0_data(obj);
  std::vector<uint8_t> out(data, data + OBJ_length(obj));
  ASN1_OBJECT_free(obj);
  return out;
}

}  // namespace quorvane::attestation

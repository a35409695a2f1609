#include "transport/spki_pin.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

#include "base/hex.h"
#include "transport/link_log.h"
#include "transport/ws_stream.h"

namespace quorvane::transport {

std::optional<SpkiFingerprint> spki_of_cert_der(std::span<const uint8_t> der) {
  if (der.empty() || der.size() > static_cast<size_t>(std::numeric_limits<long>::max())) {
    return std::nullopt;
  }
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!cert || p != der.data() + der.size()) return std::nullopt;
  X509_PUBKEY* spki = X509_get_X509_PUBKEY(cert.get());
  if (spki == nullptr) return std::nullopt;
  unsigned char* spki_der = nullptr;
  const int n = i2d_X509_PUBKEY(spki, &spki_der);
  if (n <= 0) return std::nullopt;
  SpkiFingerprint fp;
  unsigned int len = 0;
  const bool ok = EVP_Digest(spki_der, static_cast<size_t>(n), fp.bytes.data(), &len, EVP_sha256(),
                             nullptr) == 1;
  OPENSSL_free(spki_der);
  if (!ok || len != fp.bytes.size()) return std::nullopt;
  return fp;
}

AttestedSpkiVerifier::AttestedSpkiVerifier(std::vector<SpkiFingerprint> pinned)
    : pinned_(std::move(pinned)) {}

std::expected<void, SpkiPinError> AttestedSpkiVerifier::check_pin(
    std::span<const uint8_t> cert_der) {
  std::lock_guard g(mu_);
  auto refuse = [&](std::string_view text) {
    last_refusal_ = SpkiPinError{text};
    return std::unexpected(*last_refusal_);
  };
  if (blocked_) return refuse(SpkiPinError::kBlocked);
  auto fp = spki_of_cert_der(cert_der);
  if (!fp) return refuse(SpkiPinError::kUnparsable);
  for (const auto& pin : pinned_) {
    if (pin == *fp) return {};
  }
  blocked_ = true;
  pin_log().warn("TLS SPKI pin violation — peer blocked (E2) presented={} pinned_count={}",
                 fp->hex(), pinned_.size());
  return refuse(SpkiPinError::kNotPinned);
}

bool AttestedSpkiVerifier::blocked() const {
  std::lock_guard g(mu_);
  return blocked_;
}

std::optional<SpkiPinError> AttestedSpkiVerifier::last_refusal() const {
  std::lock_guard g(mu_);
  return last_refusal_;
}

std::string AttestedSpkiVerifier::debug() const {
  std::string pins;
  for (const auto& p : pinned_) {
    if (!pins.empty()) pins += ", ";
    pins += p.hex();
  }
  return fmt::format(
      "AttestedSpkiVerifier {{ pinned: [{}], state: Mutex {{ data: PinState {{ blocked: {} }} }}, "
      "provider: \"{}\" }}",
      pins, blocked() ? "true" : "false", OpenSSL_version(OPENSSL_VERSION));
}

namespace {

// OpenSSL's whole-chain verification replaced by the pin check of the
// end-entity certificate. The handshake signature is still verified by
// OpenSSL against that certificate's key.
int verify_pinned(X509_STORE_CTX* store, void* arg) {
  auto* verifier = static_cast<AttestedSpkiVerifier*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  std::vector<uint8_t> der;
  if (leaf != nullptr) {
    const int n = i2d_X509(leaf, nullptr);
    if (n > 0) {
      der.resize(static_cast<size_t>(n));
      unsigned char* p = der.data();
      i2d_X509(leaf, &p);
    }
  }
  if (verifier->check_pin(der)) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

asio::awaitable<LinkResult> connect_pinned(std::string_view url_text,
                                           std::vector<SpkiFingerprint> pins) {
  auto url = parse_ws_url(url_text);
  if (!url) {
    co_return std::unexpected(LinkError{LinkErrorKind::kInvalidUrl,
                                        "invalid wss url: " + std::string(url_text), url.error()});
  }
  if (!url->tls) {
    co_return std::unexpected(
        LinkError{LinkErrorKind::kPinRequiresTls, std::string(kPinRequiresTlsText), ""});
  }
  auto verifier = std::make_shared<AttestedSpkiVerifier>(std::move(pins));
  // The context owns a reference to the verifier through its deleter, so the
  // verifier lives exactly as long as the dial's connection.
  auto tls =
      std::shared_ptr<asio::ssl::context>(new asio::ssl::context(asio::ssl::context::tls_client),
                                          [verifier](asio::ssl::context* c) { delete c; });
  SSL_CTX* ctx = tls->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_pinned, verifier.get());

  link_log().info("dialing attested wss with SPKI pinning (E2)");
  internal::DialConfig config;
  config.tls = std::move(tls);
  config.context = "pinned wss connect";
  config.pin_refusal = [v = std::weak_ptr(verifier)]() -> std::optional<SpkiPinError> {
    if (auto s = v.lock()) return s->last_refusal();
    return std::nullopt;
  };
  co_return co_await internal::dial(*url, std::move(config));
}

}  // namespace quorvane::transport

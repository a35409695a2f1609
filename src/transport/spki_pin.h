// SPKI pinning: a dial that trusts a server's TLS certificate only because
// its public key is one of the pinned keys, not because of any authority.
//
// The certificate chain, its validity dates, host names and revocation are
// not examined; OpenSSL still checks that the server signs the handshake
// with the private key of the presented certificate, so a pinned key plus
// that proof is what makes the link trustworthy.
//
//   auto fp = spki_of_cert_der(der);                        // SHA-256 of the SPKI
//   auto link = co_await connect_pinned("wss://coord:8443/", {*fp});
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/spki_fingerprint.h"
#include "transport/link_error.h"
#include "transport/ws_link.h"

namespace quorvane::transport {

// The SHA-256 of a certificate's DER-encoded SubjectPublicKeyInfo.
using SpkiFingerprint = protocol::SpkiFingerprint;

// The fingerprint of a server certificate's key; nothing when `der` is not
// exactly one X.509 certificate that OpenSSL parses whole.
std::optional<SpkiFingerprint> spki_of_cert_der(std::span<const uint8_t> der);

// The server-certificate check of one pinned dial. Once it has seen a
// parseable certificate whose key is not pinned it is blocked for good and
// refuses every later certificate, pinned or not. Thread-safe.
class AttestedSpkiVerifier {
 public:
  explicit AttestedSpkiVerifier(std::vector<SpkiFingerprint> pinned);

  // Accepts the end-entity certificate (DER) when its key is pinned;
  // otherwise refuses with one of SpkiPinError's texts. A key outside the
  // pinned set blocks the verifier and logs the warning
  // "TLS SPKI pin violation — peer blocked (E2)" with `presented` and
  // `pinned_count`; an unparsable certificate does not block.
  std::expected<void, SpkiPinError> check_pin(std::span<const uint8_t> cert_der);

  bool blocked() const;
  // The most recent refusal, for the dial's error.
  std::optional<SpkiPinError> last_refusal() const;
  const std::vector<SpkiFingerprint>& pinned() const { return pinned_; }
  // "AttestedSpkiVerifier { pinned: [..], state: PinState { blocked: false }, provider: .. }"
  std::string debug() const;

 private:
  const std::vector<SpkiFingerprint> pinned_;
  mutable std::mutex mu_;
  bool blocked_ = false;
  std::optional<SpkiPinError> last_refusal_;
};

// Dials a wss:// URL over TLS 1.3 or 1.2 with a fresh verifier holding
// `pins`, presenting no client certificate. Fails with
// "invalid wss url: <url>: <reason>", with kPinRequiresTls for a URL that is
// not wss:// (a plain link would never consult the pin), or with
// "pinned wss connect: <cause>" (a pin refusal's text as the cause, and
// LinkError::pin set).
asio::awaitable<LinkResult> connect_pinned(std::string_view url, std::vector<SpkiFingerprint> pins);

}  // namespace quorvane::transport

#include "attestation/spki.h"

#include "attestation/der.h"
#include "crypto/hash.h"

namespace quorvane::attestation {

protocol::SpkiFingerprint of_spki_der(std::span<const uint8_t> spki_der) {
  return protocol::SpkiFingerprint{crypto::sha256(spki_der)};
}

std::expected<protocol::SpkiFingerprint, protocol::SpkiParseError> from_cert_der(
    std::span<const uint8_t> cert_der) {
  auto parts = der::walk_certificate(cert_der);
  if (!parts) return std::unexpected(protocol::SpkiParseError{parts.error()});
  return of_spki_der(parts->spki.whole);
}

}  // namespace quorvane::attestation

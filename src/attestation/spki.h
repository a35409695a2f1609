// Computing SPKI fingerprints: over DER SubjectPublicKeyInfo bytes, or over
// the subject key of a DER certificate found by a minimal header walk (the
// certificate is not otherwise parsed: no signature, validity or extension
// is read).
//
//   auto pin = from_cert_der(server_cert_der);
//   if (!pin || *pin != configured_pin) refuse();
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "protocol/spki_fingerprint.h"

namespace quorvane::attestation {

// SHA-256 over exactly the given bytes; never fails, never looks inside.
protocol::SpkiFingerprint of_spki_der(std::span<const uint8_t> spki_der);

// The fingerprint of the certificate's subjectPublicKeyInfo element exactly
// as it appears (header and contents). Bytes after the certificate are
// ignored.
std::expected<protocol::SpkiFingerprint, protocol::SpkiParseError> from_cert_der(
    std::span<const uint8_t> cert_der);

}  // namespace quorvane::attestation

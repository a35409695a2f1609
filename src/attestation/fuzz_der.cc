// Arbitrary bytes as a certificate: the fingerprint walk, the X.509 reads and
// the CA-constraint check refuse or answer, never crash.
#include <cstdlib>

#include "attestation/apple_se.h"
#include "attestation/spki.h"
#include "attestation/x509.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::attestation;
  std::span<const uint8_t> in(data, size);
  (void)from_cert_der(in);
  if (auto cert = Certificate::parse(in)) {
    (void)issuer_der(*cert);
    (void)subject_der(*cert);
    (void)enforce_ca_constraints(*cert, 1);
    if (auto key = cert_p256_key(*cert)) (void)verify_signed_by(*cert, *key);
  }
  (void)parse_der_signature(in);
  (void)P256PrivateKey::from_pkcs8_der(in);
  return 0;
}

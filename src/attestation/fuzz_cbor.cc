// Arbitrary bytes as CBOR, as App Attest extensions and as App Attest
// assertions: refusals are fine, crashes, leaks and unbounded work are not.
// A value that reads back must report exactly the bytes it came from.
#include <cstdlib>

#include "attestation/app_attest.h"
#include "attestation/cbor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::attestation;
  std::span<const uint8_t> in(data, size);
  if (auto r = read_cbor(in, kAppAttestCborDepth)) {
    if (r->value.raw.size() + r->rest.size() != size || r->value.raw.data() != data) std::abort();
  }
  (void)AppAttestExtensions::read(in);
  static const std::array<uint8_t, 32> kClientDataHash{};
  static const std::vector<uint8_t> kStoredKey = P256PrivateKey::generate().public_point();
  (void)verify_assertion(in, kClientDataHash, kStoredKey, "TEAM.app", 0);
  return 0;
}

#include "node/runtime/own_root.h"

#include "attestation/spki.h"

namespace quorvane::node {

OwnRoot::OwnRoot(std::string binary_hash, std::optional<AttestationMode> mode,
                 const std::array<uint8_t, 32>& x25519_public, MakeAttestor make)
    : binary_hash_(std::move(binary_hash)),
      mode_(std::move(mode)),
      spki_(attestation::of_spki_der(x25519_public)),
      make_(std::move(make)) {}

std::shared_ptr<const NodeAttestor> OwnRoot::attestor() {
  std::call_once(once_, [this] { attestor_ = make_(binary_hash_, mode_, spki_); });
  return attestor_;
}

protocol::SignedAttestation OwnRoot::offer_attestation(Transport& transport) {
  auto a = attestor();
  if (a->has_device_key()) {
    transport.set_reattest_responder(
        [a](const std::array<uint8_t, 32>& nonce) { return a->attest(nonce); });
  }
  return a->attest(std::array<uint8_t, 32>{});
}

}  // namespace quorvane::node

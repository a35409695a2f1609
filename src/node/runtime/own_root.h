// OwnRoot: the node's own root of trust for one session. It attests the
// join offer whenever the desktop app does not vouch for the connection,
// and again when a tenure re-offers under the node's own key. Its attestor
// is made on first use (once, whoever asks first) and shared from then on;
// an attestor that holds a device key also answers the coordinator's
// re-attestation challenges on the session's transport.
//
//   OwnRoot root(build_hash, config.attestation, x25519_public, make_node_attestor);
//   offer.attestation = root.offer_attestation(transport);
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "node/runtime/attestation_mode.h"
#include "node/transport/transport.h"
#include "protocol/signed_attestation.h"
#include "protocol/spki_fingerprint.h"

namespace quorvane::node {

// What produces the node's attestations.
class NodeAttestor {
 public:
  virtual ~NodeAttestor() = default;
  // True when attestations carry real device reports (not the stub report).
  virtual bool has_device_key() const = 0;
  virtual protocol::SignedAttestation attest(const std::array<uint8_t, 32>& nonce) const = 0;
};

class OwnRoot {
 public:
  using MakeAttestor = std::function<std::shared_ptr<const NodeAttestor>(
      const std::string& binary_hash, const std::optional<AttestationMode>& mode,
      const protocol::SpkiFingerprint& spki)>;

  // `x25519_public` is the node's key-exchange public key; the fingerprint
  // is taken over its 32 bytes.
  OwnRoot(std::string binary_hash, std::optional<AttestationMode> mode,
          const std::array<uint8_t, 32>& x25519_public, MakeAttestor make);

  // The attestation for an offer under the node's own root (over a nonce of
  // 32 zero bytes); installs the re-attestation responder on `transport`
  // when the attestor holds a device key.
  protocol::SignedAttestation offer_attestation(Transport& transport);

  const protocol::SpkiFingerprint& spki() const { return spki_; }
  // The shared attestor, made on first use.
  std::shared_ptr<const NodeAttestor> attestor();

 private:
  std::string binary_hash_;
  std::optional<AttestationMode> mode_;
  protocol::SpkiFingerprint spki_;
  MakeAttestor make_;
  std::once_flag once_;
  std::shared_ptr<const NodeAttestor> attestor_;
};

}  // namespace quorvane::node

// The client protocol's sealing and signing steps for primitive calls: the
// prompt hash, the stage node's signature over a sampled completion, and a
// datum sealed by the client to one stage node and opened there.
//
//   auto d = seal_datum(client, stage.node_id, stage.x25519_pubkey, datum);
//   auto w = open_datum(node_keys, my_id, session_client_pubkey, *d);
//   if (!w) log(w.error().message());   // "open datum: ..."
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "crypto/crypto_error.h"
#include "crypto/keypair.h"
#include "protocol/ids.h"
#include "protocol/primitive_messages.h"
#include "wire/error.h"

namespace quorvane::crypto {

// SHA-256 of the token ids as u32 little-endian, no count before them, as 64
// lower-case hex digits. The empty prompt hashes zero bytes.
std::string prompt_hash(std::span<const uint32_t> tokens);

// Signs the sample's signing preimage with the stage node's Ed25519 seed and
// stores the 64 bytes in `se_signature`.
void sign_sample(protocol::SignedSample& s, std::span<const uint8_t, 32> seed);

// True when `se_signature` is a valid signature of the sample's preimage by
// `public_key`.
bool verify_sample(const protocol::SignedSample& s, std::span<const uint8_t, 32> public_key);

// Why a datum could not be sealed or opened. message() is the text that is
// reported: "seal datum: ..." or "open datum: ...".
struct DatumError {
  enum class Kind : uint8_t {
    kEncode,        // the datum does not encode (a NaN): "seal datum: <wire text>"
    kSeal,          // "seal datum: <crypto text>"
    kNotAddressed,  // "open datum: addressed to node <id>, not to this node <id>"
    kForeignKey,    // "open datum: sealed with a key other than the session's client key"
    kOpen,          // "open datum: <crypto text>"
    kDecode,        // "open datum: <wire text>"
  };
  Kind kind = Kind::kOpen;
  std::string detail;
  std::string message() const;
};

// Encodes `datum` and seals it from `client` to the stage node `dst_node`
// whose X25519 key is `node_public`; codec None, src_pubkey the client's.
std::expected<protocol::SealedDatum, DatumError> seal_datum(
    const Keypair& client, const protocol::NodeId& dst_node,
    std::span<const uint8_t, 32> node_public, const protocol::WireDatum& datum);

// Opens a datum on the stage node `self` with its key pair. The datum must
// be addressed to `self` and sealed by `session_client_key`, the submitter
// key the session's client connected with; a datum naming any other key is
// refused before any decryption, so a third party cannot feed data into a
// session under a key of its own. The plaintext must decode to exactly one
// WireDatum.
std::expected<protocol::WireDatum, DatumError> open_datum(
    const Keypair& node, const protocol::NodeId& self,
    std::span<const uint8_t, 32> session_client_key, const protocol::SealedDatum& datum);

}  // namespace quorvane::crypto

#include "crypto/client_primitive.h"

#include <algorithm>

#include "base/le_bytes.h"
#include "crypto/box.h"
#include "crypto/ed25519.h"
#include "crypto/hash.h"
#include "wire/wire.h"

namespace quorvane::crypto {

std::string prompt_hash(std::span<const uint32_t> tokens) {
  std::vector<uint8_t> bytes;
  bytes.reserve(tokens.size() * 4);
  for (uint32_t t : tokens) {
    append_le(bytes, t);
  }
  return sha256_hex(bytes);
}

void sign_sample(protocol::SignedSample& s, std::span<const uint8_t, 32> seed) {
  const auto pre = protocol::signing_preimage(s);
  const auto sig = sign_ed25519(seed, pre);
  s.se_signature.assign(sig.begin(), sig.end());
}

bool verify_sample(const protocol::SignedSample& s, std::span<const uint8_t, 32> public_key) {
  return verify_ed25519(public_key, protocol::signing_preimage(s), s.se_signature);
}

std::string DatumError::message() const {
  switch (kind) {
    case Kind::kEncode:
    case Kind::kSeal:
      return "seal datum: " + detail;
    case Kind::kNotAddressed:
    case Kind::kForeignKey:
    case Kind::kOpen:
    case Kind::kDecode:
      break;
  }
  return "open datum: " + detail;
}

std::expected<protocol::SealedDatum, DatumError> seal_datum(
    const Keypair& client, const protocol::NodeId& dst_node,
    std::span<const uint8_t, 32> node_public, const protocol::WireDatum& datum) {
  auto plain = wire::encode(datum);
  if (!plain)
    return std::unexpected(DatumError{DatumError::Kind::kEncode, plain.error().message()});
  auto box = seal(client, node_public, *plain);
  if (!box) return std::unexpected(DatumError{DatumError::Kind::kSeal, box.error().message()});
  protocol::SealedDatum d;
  d.dst_node = dst_node;
  d.src_pubkey = client.public_key;
  d.codec = protocol::CompressionCodec::kNone;
  d.nonce = box->nonce;
  d.ciphertext = std::move(box->box);
  return d;
}

std::expected<protocol::WireDatum, DatumError> open_datum(
    const Keypair& node, const protocol::NodeId& self,
    std::span<const uint8_t, 32> session_client_key, const protocol::SealedDatum& datum) {
  if (datum.dst_node != self) {
    return std::unexpected(DatumError{DatumError::Kind::kNotAddressed,
                                      "addressed to node " + datum.dst_node.to_string() +
                                          ", not to this node " + self.to_string()});
  }
  if (!std::equal(datum.src_pubkey.begin(), datum.src_pubkey.end(), session_client_key.begin())) {
    return std::unexpected(DatumError{DatumError::Kind::kForeignKey,
                                      "sealed with a key other than the session's client key"});
  }
  auto plain = open(node, session_client_key, datum.nonce, datum.ciphertext);
  if (!plain) return std::unexpected(DatumError{DatumError::Kind::kOpen, plain.error().message()});
  auto w = protocol::decode_wire_datum(*plain);
  if (!w) return std::unexpected(DatumError{DatumError::Kind::kDecode, w.error().message()});
  return std::move(*w);
}

}  // namespace quorvane::crypto

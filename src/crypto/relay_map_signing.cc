#include "crypto/relay_map_signing.h"

#include <algorithm>

#include "crypto/ed25519.h"
#include "wire/wire.h"

namespace quorvane::crypto {

std::vector<uint8_t> relay_map_signing_preimage(const protocol::PeerRelayMap& map) {
  // The fields of the signing payload record, appended in order: the same
  // bytes as encoding the record whole, without copying the entries.
  std::vector<uint8_t> out;
  const std::vector<uint8_t> tag(kRelayMapTag.begin(), kRelayMapTag.end());
  const bool ok = wire::encode_append(tag, out) && wire::encode_append(map.epoch, out) &&
                  wire::encode_append(map.relays, out) &&
                  wire::encode_append(map.signer_public_key, out);
  // Fails only for lengths beyond 32 bits, which no decoded map has.
  if (!ok) out.clear();
  return out;
}

void sign_relay_map_with_seed(protocol::PeerRelayMap& map, std::span<const uint8_t, 32> seed) {
  const Ed25519Public pub = ed25519_public(seed);
  map.signer_public_key.assign(pub.begin(), pub.end());
  const Ed25519Signature sig = sign_ed25519(seed, relay_map_signing_preimage(map));
  map.signature.assign(sig.begin(), sig.end());
}

bool relay_map_signature_self_consistent(const protocol::PeerRelayMap& map) {
  if (map.signer_public_key.size() != 32) return false;
  const auto preimage = relay_map_signing_preimage(map);
  if (preimage.empty()) return false;
  return verify_ed25519(std::span<const uint8_t, 32>(map.signer_public_key.data(), 32), preimage,
                        map.signature);
}

bool verify_relay_map_signature(const protocol::PeerRelayMap& map,
                                const std::optional<std::array<uint8_t, 32>>& pinned) {
  if (map.signer_public_key.size() != 32) return false;
  if (!pinned) return false;
  if (!std::equal(pinned->begin(), pinned->end(), map.signer_public_key.begin())) return false;
  return relay_map_signature_self_consistent(map);
}

}  // namespace quorvane::crypto

// Feeds arbitrary bytes to the readers and checks of signed records: the
// peer advert and relay map decoders, the binding and relay-map checks, the
// strict Ed25519 verifier, box and frame opening, and share recombination.
// None of them may crash or accept what they should not.
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/box.h"
#include "crypto/ed25519.h"
#include "crypto/identity_binding.h"
#include "crypto/relay_map_signing.h"
#include "crypto/secretbox.h"
#include "crypto/shamir.h"
#include "wire/wire.h"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  if (auto a = wire::decode<protocol::IrohEndpointAdvert>(in)) {
    std::array<uint8_t, 32> kx{};
    (void)crypto::verify_iroh_identity_binding(*a, protocol::NodeId::from_bytes({}), kx);
  }
  (void)wire::decode<protocol::PeerTransportAdvert>(in);
  if (auto m = wire::decode<protocol::PeerRelayMap>(in)) {
    (void)crypto::relay_map_signature_self_consistent(*m);
  }
  if (size >= 32) {
    const std::span<const uint8_t, 32> key(data, 32);
    (void)crypto::verify_ed25519(key, in.subspan(32, std::min<size_t>(size - 32, 16)),
                                 in.subspan(32));
    (void)crypto::is_degenerate_pubkey(key);
    (void)crypto::secretbox_open_framed(key, in.subspan(32));
  }
  std::vector<crypto::DekShare> shares;
  for (size_t off = 0; off + 33 <= size && shares.size() < 8; off += 33) {
    crypto::DekShare s;
    std::copy(data + off, data + off + 32, s.y.begin());
    s.x = data[off + 32];
    shares.push_back(s);
  }
  (void)crypto::combine_shares(shares);
  if (!shares.empty()) (void)crypto::combine_shares_checked(shares, shares[0].x);
  return 0;
}

#include "crypto/identity_binding.h"

#include <algorithm>
#include <array>
#include <string>

#include "crypto/ed25519.h"
#include "wire/wire.h"

namespace quorvane::crypto {

namespace {

// Fields in their signed order; the first is the domain tag.
struct IrohIdentityBindingPreimage {
  std::vector<uint8_t> tag;
  protocol::NodeId node_id{protocol::NodeId::from_bytes({})};
  std::array<uint8_t, 32> x25519{};
  std::vector<uint8_t> endpoint_id;
  std::string alpn;

  static constexpr std::string_view kName = "IrohIdentityBindingPreimage";
  static constexpr auto kFields =
      wire::fields(wire::field("tag", &IrohIdentityBindingPreimage::tag),
                   wire::field("node_id", &IrohIdentityBindingPreimage::node_id),
                   wire::field("x25519", &IrohIdentityBindingPreimage::x25519),
                   wire::field("endpoint_id", &IrohIdentityBindingPreimage::endpoint_id),
                   wire::field("alpn", &IrohIdentityBindingPreimage::alpn));
};

}  // namespace

std::vector<uint8_t> iroh_identity_binding_preimage(const protocol::NodeId& node_id,
                                                    std::span<const uint8_t, 32> x25519_public,
                                                    std::span<const uint8_t> endpoint_id,
                                                    std::string_view alpn) {
  IrohIdentityBindingPreimage p;
  p.tag.assign(kIrohBindingTag.begin(), kIrohBindingTag.end());
  p.node_id = node_id;
  std::copy(x25519_public.begin(), x25519_public.end(), p.x25519.begin());
  p.endpoint_id.assign(endpoint_id.begin(), endpoint_id.end());
  p.alpn = std::string(alpn);
  // Fails only for lengths beyond 32 bits, which no decoded advert has.
  return wire::encode(p).value_or(std::vector<uint8_t>{});
}

bool verify_iroh_identity_binding(const protocol::IrohEndpointAdvert& advert,
                                  const protocol::NodeId& node_id,
                                  std::span<const uint8_t, 32> x25519_public) {
  if (!advert.identity_binding) return false;
  const protocol::IrohIdentityBinding& b = *advert.identity_binding;
  if (b.scheme != protocol::kIrohBindingScheme) return false;
  if (b.public_key != advert.endpoint_id || b.public_key.size() != 32) return false;
  const auto preimage =
      iroh_identity_binding_preimage(node_id, x25519_public, advert.endpoint_id, advert.alpn);
  if (preimage.empty()) return false;
  return verify_ed25519(std::span<const uint8_t, 32>(b.public_key.data(), 32), preimage,
                        b.signature);
}

void bind_iroh_identity(protocol::IrohEndpointAdvert& advert,
                        std::span<const uint8_t, 32> endpoint_seed, const protocol::NodeId& node_id,
                        std::span<const uint8_t, 32> x25519_public) {
  const auto preimage =
      iroh_identity_binding_preimage(node_id, x25519_public, advert.endpoint_id, advert.alpn);
  const Ed25519Public pub = ed25519_public(endpoint_seed);
  const Ed25519Signature sig = sign_ed25519(endpoint_seed, preimage);
  advert.identity_binding = protocol::IrohIdentityBinding{std::string(protocol::kIrohBindingScheme),
                                                          {pub.begin(), pub.end()},
                                                          {sig.begin(), sig.end()}};
}

}  // namespace quorvane::crypto

#include "crypto/identity_binding.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/hex.h"
#include "crypto/ed25519.h"
#include "crypto/keypair.h"
#include "wire/wire.h"

namespace quorvane::crypto {
namespace {

struct Fixture {
  Ed25519Seed seed{};
  protocol::NodeId node =
      protocol::NodeId::from_bytes({0x0f, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a, 0x49, 0x08, 0x87, 0x06,
                                    0x05, 0x04, 0x03, 0x02, 0x01, 0x00});
  Keypair kx = Keypair::generate();
  protocol::IrohEndpointAdvert advert;

  Fixture() {
    seed.fill(0x21);
    const auto pub = ed25519_public(seed);
    advert.endpoint_id.assign(pub.begin(), pub.end());
    advert.alpn = std::string(protocol::kPeerAlpn);
    advert.home_relay_url = "https://relay.one";
    advert.direct_addrs = {"192.0.2.1:4433"};
    bind_iroh_identity(advert, seed, node, kx.public_key);
  }
};

TEST(IdentityBinding, PreimageLayout) {
  Fixture f;
  const auto pre = iroh_identity_binding_preimage(f.node, f.kx.public_key, f.advert.endpoint_id,
                                                  "quorvane-peer/1");
  ASSERT_EQ(pre.size(), 139u);
  EXPECT_EQ(hex_encode(std::span(pre).first(4)), "20000000");
  EXPECT_EQ(std::string(pre.begin() + 4, pre.begin() + 36), "quorvane-iroh-identity-binding/1");
  EXPECT_TRUE(std::equal(f.node.bytes().begin(), f.node.bytes().end(), pre.begin() + 36));
  EXPECT_TRUE(std::equal(f.kx.public_key.begin(), f.kx.public_key.end(), pre.begin() + 52));
  EXPECT_EQ(hex_encode(std::span(pre).subspan(84, 4)), "20000000");
  EXPECT_TRUE(
      std::equal(f.advert.endpoint_id.begin(), f.advert.endpoint_id.end(), pre.begin() + 88));
  EXPECT_EQ(hex_encode(std::span(pre).subspan(120, 4)), "0f000000");
  EXPECT_EQ(std::string(pre.begin() + 124, pre.end()), "quorvane-peer/1");
  // Other lengths: 92 + n + m.
  EXPECT_EQ(iroh_identity_binding_preimage(f.node, f.kx.public_key, {}, "").size(), 92u);
}

TEST(IdentityBinding, VerificationTable) {
  const Fixture f;
  const Keypair other_kx = Keypair::generate();
  struct Row {
    const char* name;
    std::function<void(protocol::IrohEndpointAdvert&, protocol::NodeId&, X25519Public&)> change;
    bool verifies;
  };
  const std::vector<Row> rows = {
      {"as made", [](auto&, auto&, auto&) {}, true},
      {"relay and addresses changed",
       [](auto& a, auto&, auto&) {
         a.home_relay_url = "https://relay.two";
         a.direct_addrs = {"198.51.100.7:1", "203.0.113.9:2"};
       },
       true},
      {"another node id", [](auto&, auto& n, auto&) { n = protocol::NodeId::from_bytes({1}); },
       false},
      {"another X25519 key", [&](auto&, auto&, auto& k) { k = other_kx.public_key; }, false},
      {"another ALPN", [](auto& a, auto&, auto&) { a.alpn = "quorvane-peer/2"; }, false},
      {"endpoint id changed (binding key follows)",
       [](auto& a, auto&, auto&) {
         a.endpoint_id[0] ^= 1;
         a.identity_binding->public_key = a.endpoint_id;
       },
       false},
      {"no binding", [](auto& a, auto&, auto&) { a.identity_binding.reset(); }, false},
      {"scheme in upper case",
       [](auto& a, auto&, auto&) {
         a.identity_binding->scheme = "IROH-ED25519:QUORVANE-NODE-X25519/1";
       },
       false},
      {"scheme with trailing space",
       [](auto& a, auto&, auto&) { a.identity_binding->scheme += " "; }, false},
      {"public key differs in one byte",
       [](auto& a, auto&, auto&) { a.identity_binding->public_key[31] ^= 1; }, false},
      {"key and endpoint id both 31 bytes",
       [](auto& a, auto&, auto&) {
         a.endpoint_id.pop_back();
         a.identity_binding->public_key = a.endpoint_id;
       },
       false},
      {"key and endpoint id both 33 bytes",
       [](auto& a, auto&, auto&) {
         a.endpoint_id.push_back(0);
         a.identity_binding->public_key = a.endpoint_id;
       },
       false},
      {"63-byte signature", [](auto& a, auto&, auto&) { a.identity_binding->signature.pop_back(); },
       false},
      {"65-byte signature",
       [](auto& a, auto&, auto&) { a.identity_binding->signature.push_back(0); }, false},
      {"small-order endpoint key",
       [](auto& a, auto&, auto&) {
         a.endpoint_id.assign(32, 0);
         a.endpoint_id[0] = 1;
         a.identity_binding->public_key = a.endpoint_id;
       },
       false},
  };
  for (const auto& row : rows) {
    protocol::IrohEndpointAdvert a = f.advert;
    protocol::NodeId n = f.node;
    X25519Public k = f.kx.public_key;
    row.change(a, n, k);
    EXPECT_EQ(verify_iroh_identity_binding(a, n, k), row.verifies) << row.name;
  }
}

TEST(IdentityBinding, SurvivesTheWireForms) {
  const Fixture f;
  auto bin = wire::decode<protocol::IrohEndpointAdvert>(*wire::encode(f.advert));
  ASSERT_TRUE(bin);
  EXPECT_TRUE(verify_iroh_identity_binding(*bin, f.node, f.kx.public_key));
  auto json = wire::from_json<protocol::IrohEndpointAdvert>(wire::to_json(f.advert));
  ASSERT_TRUE(json);
  EXPECT_TRUE(verify_iroh_identity_binding(*json, f.node, f.kx.public_key));
}

}  // namespace
}  // namespace quorvane::crypto

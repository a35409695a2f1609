#include "crypto/relay_map_signing.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/hex.h"
#include "crypto/ed25519.h"
#include "wire/wire.h"

namespace quorvane::crypto {
namespace {

protocol::PeerRelayMap sample_map() {
  protocol::PeerRelayMap m;
  m.epoch = 42;
  m.relays = {{"https://relay.a", protocol::NodeId::from_bytes({1, 2}), "eu", 0, 1'800'000'000'000},
              {"https://relay.b", std::nullopt, std::nullopt, 3, 1'800'000'000'001}};
  return m;
}

Ed25519Seed seed_of(uint8_t v) {
  Ed25519Seed s;
  s.fill(v);
  return s;
}

std::array<uint8_t, 32> key_of(const Ed25519Seed& s) { return ed25519_public(s); }

TEST(RelayMapSigning, PreimageLayout) {
  protocol::PeerRelayMap empty;
  const auto pre = relay_map_signing_preimage(empty);
  ASSERT_EQ(pre.size(), 45u);
  EXPECT_EQ(hex_encode(std::span(pre).first(4)), "19000000");
  EXPECT_EQ(std::string(pre.begin() + 4, pre.begin() + 29), "quorvane-peer-relay-map/1");
  EXPECT_EQ(std::vector<uint8_t>(pre.begin() + 29, pre.end()), std::vector<uint8_t>(16, 0));

  // The preimage is the map's own encoding without the signature, after the tag.
  protocol::PeerRelayMap m = sample_map();
  const size_t before = relay_map_signing_preimage(m).size();
  sign_relay_map_with_seed(m, seed_of(5));
  EXPECT_EQ(m.signer_public_key.size(), 32u);
  EXPECT_EQ(m.signature.size(), 64u);
  const auto signed_pre = relay_map_signing_preimage(m);
  EXPECT_EQ(signed_pre.size(), before + 32);
  auto encoded = *wire::encode(m);
  encoded.resize(encoded.size() - 4 - 64);
  EXPECT_EQ(std::vector<uint8_t>(signed_pre.begin() + 29, signed_pre.end()), encoded);
}

TEST(RelayMapSigning, TrustNeedsThePinnedKey) {
  protocol::PeerRelayMap m = sample_map();
  const auto k5 = key_of(seed_of(5)), k6 = key_of(seed_of(6));
  EXPECT_FALSE(verify_relay_map_signature(m, std::nullopt));  // unsigned
  EXPECT_FALSE(verify_relay_map_signature(m, k5));
  EXPECT_FALSE(relay_map_signature_self_consistent(m));

  sign_relay_map_with_seed(m, seed_of(5));
  EXPECT_TRUE(relay_map_signature_self_consistent(m));
  EXPECT_TRUE(verify_relay_map_signature(m, k5));
  EXPECT_FALSE(verify_relay_map_signature(m, k6));
  // Signed by the key it names but nothing pinned: not trusted.
  EXPECT_FALSE(verify_relay_map_signature(m, std::nullopt));

  // Anyone can re-sign a map under their own key; it stays self-consistent
  // but is refused against the pinned key.
  protocol::PeerRelayMap forged = m;
  forged.relays[0].relay_url = "https://evil.example";
  sign_relay_map_with_seed(forged, seed_of(6));
  EXPECT_TRUE(relay_map_signature_self_consistent(forged));
  EXPECT_FALSE(verify_relay_map_signature(forged, k5));

  // Signing again replaces both byte strings.
  sign_relay_map_with_seed(m, seed_of(6));
  EXPECT_TRUE(verify_relay_map_signature(m, k6));
  EXPECT_FALSE(verify_relay_map_signature(m, k5));
}

TEST(RelayMapSigning, EveryCoveredChangeBreaksTheSignature) {
  protocol::PeerRelayMap signed_map = sample_map();
  sign_relay_map_with_seed(signed_map, seed_of(5));
  const auto pinned = key_of(seed_of(5));
  struct Row {
    const char* name;
    std::function<void(protocol::PeerRelayMap&)> change;
  };
  const std::vector<Row> rows = {
      {"epoch", [](auto& m) { m.epoch += 1; }},
      {"url", [](auto& m) { m.relays[1].relay_url += "x"; }},
      {"node id removed", [](auto& m) { m.relays[0].relay_node_id.reset(); }},
      {"node id added",
       [](auto& m) { m.relays[1].relay_node_id = protocol::NodeId::from_bytes({}); }},
      {"region", [](auto& m) { m.relays[0].region = "us"; }},
      {"priority", [](auto& m) { m.relays[1].priority = 0; }},
      {"expiry", [](auto& m) { m.relays[0].expires_at_ms -= 1; }},
      {"order", [](auto& m) { std::swap(m.relays[0], m.relays[1]); }},
      {"entry dropped", [](auto& m) { m.relays.pop_back(); }},
      {"signer key", [](auto& m) { m.signer_public_key[0] ^= 1; }},
      {"signature bit", [](auto& m) { m.signature[10] ^= 0x08; }},
      {"signature 63 bytes", [](auto& m) { m.signature.pop_back(); }},
      {"signature empty", [](auto& m) { m.signature.clear(); }},
      {"signer key 31 bytes", [](auto& m) { m.signer_public_key.pop_back(); }},
  };
  for (const auto& row : rows) {
    protocol::PeerRelayMap m = signed_map;
    row.change(m);
    EXPECT_FALSE(verify_relay_map_signature(m, pinned)) << row.name;
    EXPECT_FALSE(relay_map_signature_self_consistent(m)) << row.name;
  }
  // The map survives its binary form.
  auto back = wire::decode<protocol::PeerRelayMap>(*wire::encode(signed_map));
  ASSERT_TRUE(back);
  EXPECT_TRUE(verify_relay_map_signature(*back, pinned));
}

}  // namespace
}  // namespace quorvane::crypto

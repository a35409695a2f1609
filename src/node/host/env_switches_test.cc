#include "node/host/env_switches.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace quorvane::node {
namespace {

// Sets variables for one test and restores the previous values.
class Env {
 public:
  Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) set(k, v);
  }
  void set(const char* k, const char* v) {
    const char* old = std::getenv(k);
    saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    if (v) {
      setenv(k, v, 1);
    } else {
      unsetenv(k);
    }
  }
  ~Env() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(PeerTransportSwitch, Words) {
  struct Case {
    const char* value;
    std::optional<bool> off;  // nothing: an error
  } cases[] = {{nullptr, false},   {"", false},
               {"  ", false},      {"on", false},
               {"P2P", false},     {"iroh", false},
               {"default", false}, {"0", true},
               {"off", true},      {"  COORDINATOR-ONLY  ", true},
               {"disabled", true}, {"yes", std::nullopt},
               {"\xff", false}};
  for (const auto& c : cases) {
    Env env{{"QUORVANE_PEER_TRANSPORT", c.value}};
    auto r = peer_transport_disabled_from_env();
    if (c.off) {
      ASSERT_TRUE(r.has_value()) << (c.value ? c.value : "unset");
      EXPECT_EQ(*r, *c.off) << (c.value ? c.value : "unset");
    } else {
      ASSERT_FALSE(r.has_value()) << c.value;
      EXPECT_NE(r.error().message().find("QUORVANE_PEER_TRANSPORT"), std::string::npos);
      EXPECT_NE(r.error().message().find("coordinator, off"), std::string::npos);
    }
  }
}

TEST(PeerTransportAdvert, EndpointAndRelayFromTheEnvironment) {
  {
    Env env{{"QUORVANE_PEER_ALPN", "x"},
            {"QUORVANE_PEER_ENDPOINT_ID_HEX", nullptr},
            {"QUORVANE_PEER_RELAY_URL", nullptr},
            {"QUORVANE_PEER_RELAY_ENABLED", "True"}};
    auto r = peer_transport_from_env();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);  // an ALPN alone makes no advert; "True" is not a relay switch
  }
  {
    Env env{{"QUORVANE_PEER_ENDPOINT_ID_HEX", " a0b1 "},
            {"QUORVANE_PEER_ALPN", nullptr},
            {"QUORVANE_PEER_HOME_RELAY_URL", nullptr},
            {"QUORVANE_PEER_DIRECT_ADDRS", " 10.0.0.1:5, ,[::1]:6 ,"},
            {"QUORVANE_PEER_RELAY_URL", "https://[2001:db8::1]/relay"},
            {"QUORVANE_PEER_RELAY_PUBLIC_ADDRS", nullptr},
            {"QUORVANE_PEER_RELAY_REGION", nullptr},
            {"QUORVANE_PEER_RELAY_MAX_CONNECTIONS", nullptr},
            {"QUORVANE_PEER_RELAY_MAX_MBPS", "+25"},
            {"QUORVANE_PEER_RELAY_VERSION", nullptr}};
    auto r = peer_transport_from_env();
    ASSERT_TRUE(r && *r);
    const auto& e = *(*r)->iroh_endpoint;
    EXPECT_EQ(e.endpoint_id, (std::vector<uint8_t>{0xa0, 0xb1}));
    EXPECT_EQ(e.alpn, "quorvane-peer/1");
    EXPECT_EQ(e.direct_addrs, (std::vector<std::string>{"10.0.0.1:5", "[::1]:6"}));
    const auto& relay = *(*r)->iroh_relay;
    EXPECT_TRUE(relay.enabled);
    EXPECT_EQ(relay.public_addrs, std::vector<std::string>{"[2001:db8::1]:443"});
    EXPECT_EQ(relay.max_relay_mbps, 25u);
    EXPECT_EQ(relay.version, "manual");
  }
  {
    Env env{{"QUORVANE_PEER_ENDPOINT_ID_HEX", "zz"}};
    auto r = peer_transport_from_env();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("QUORVANE_PEER_ENDPOINT_ID_HEX must be hex bytes"),
              std::string::npos);
  }
  {
    Env env{{"QUORVANE_PEER_ENDPOINT_ID_HEX", nullptr},
            {"QUORVANE_PEER_RELAY_URL", nullptr},
            {"QUORVANE_PEER_RELAY_ENABLED", "YES"},
            {"QUORVANE_PEER_RELAY_MAX_MBPS", "25 Mb"}};
    auto r = peer_transport_from_env();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "QUORVANE_PEER_RELAY_MAX_MBPS must be a u32");
  }
}

TEST(PeerTransportAdvert, RelayAddressAndMerge) {
  EXPECT_EQ(relay_public_addr("https://relay.example.org"), "relay.example.org:443");
  EXPECT_EQ(relay_public_addr("http://relay:8080/x"), "relay:8080");
  EXPECT_EQ(relay_public_addr("https://[::1]"), "[::1]:443");
  EXPECT_EQ(relay_public_addr("quic://relay"), std::nullopt);
  EXPECT_EQ(relay_public_addr("not a url"), std::nullopt);

  protocol::PeerTransportAdvert endpoint_only, relay_only;
  endpoint_only.iroh_endpoint = protocol::IrohEndpointAdvert{{1}, "a", {}, {}, {}};
  relay_only.iroh_relay = protocol::IrohRelayCapability{};
  auto both = merge_peer_transport(endpoint_only, relay_only);
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->iroh_endpoint && both->iroh_relay);
  EXPECT_FALSE(merge_peer_transport(std::nullopt, protocol::PeerTransportAdvert{}));
}

TEST(OwnerProof, IncompleteOrMalformedProofsAreDropped) {
  {
    Env env{{"QUORVANE_OWNER_ACCOUNT", "alice.near"},
            {"QUORVANE_OWNER_PUBKEY", "ed25519:abc"},
            {"QUORVANE_OWNER_SIGNATURE", "   "}};
    EXPECT_FALSE(owner_proof_from_env());
  }
  {
    Env env{{"QUORVANE_OWNER_ACCOUNT", "alice.near"},
            {"QUORVANE_OWNER_PUBKEY", "ed25519:abc"},
            {"QUORVANE_OWNER_SIGNATURE", std::string(126, 'a').c_str()}};
    EXPECT_FALSE(owner_proof_from_env());
  }
  {
    Env env{{"QUORVANE_OWNER_ACCOUNT", "alice.near"},
            {"QUORVANE_OWNER_PUBKEY", "ed25519:abc"},
            {"QUORVANE_OWNER_SIGNATURE", std::string(128, 'A').c_str()}};
    auto p = owner_proof_from_env();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->signature, std::vector<uint8_t>(64, 0xaa));
  }
}

TEST(ByzantineSeeds, FirstSeedByteSelectsTheNode) {
  EXPECT_TRUE(byzantine_seed_byte_matches(10, "0a"));
  EXPECT_TRUE(byzantine_seed_byte_matches(10, " 0A "));
  EXPECT_FALSE(byzantine_seed_byte_matches(10, "a"));
  EXPECT_FALSE(byzantine_seed_byte_matches(10, "10"));
  std::array<uint8_t, 32> seed{};
  seed[0] = 10;
  {
    Env env{{"QUORVANE_BYZANTINE_NAN_SEED", "0a"},
            {"QUORVANE_BYZANTINE_PIPELINE_NAN_SEED", "0a"},
            {"QUORVANE_BYZANTINE_PIPELINE_NAN_KIND", " activation "}};
    EXPECT_TRUE(byzantine_nan_seed_match(seed));
    EXPECT_FALSE(byzantine_nan_seed_match(std::nullopt));
    EXPECT_EQ(byzantine_pipeline_nan_seed_match(seed), PipelineNanKind::kMicrobatch);
  }
  {
    Env env{{"QUORVANE_BYZANTINE_PIPELINE_NAN_SEED", "0a"},
            {"QUORVANE_BYZANTINE_PIPELINE_NAN_KIND", "Gradient"}};
    EXPECT_EQ(byzantine_pipeline_nan_seed_match(seed), std::nullopt);
  }
}

}  // namespace
}  // namespace quorvane::node

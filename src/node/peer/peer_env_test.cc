#include "node/peer/peer_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "node/peer/peer_tasks.h"

namespace quorvane::node::peer {
namespace {

// Sets the given variables (nullptr unsets) for one scope; every relay
// variable not named is unset.
using Vars = std::map<std::string, const char*>;

class Env {
 public:
  explicit Env(Vars vars) {
    for (const char* v : {kLoopbackOnlyVar, kRelayMapSignerVar, kRelayEnabledVar, kRelayUrlVar,
                          kRelayBindVar, kRelayPublicHostVar, kRelayPublicAddrsVar, kRelayRegionVar,
                          kRelayMaxConnectionsVar, kRelayMaxMbpsVar, kRelayVersionVar}) {
      if (!vars.contains(v)) vars[v] = nullptr;
    }
    for (auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      if (v) {
        setenv(k.c_str(), v, 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }
  ~Env() {
    for (auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(PeerEnv, LoopbackSwitch) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{nullptr, false}, {"", false},  {"1", true},    {"Yes ", true}, {" TRUE", true},
               {"on", true},     {"2", false}, {"off", false}, {"y", false}};
  for (const auto& c : cases) {
    Env e(Vars{{kLoopbackOnlyVar, c.value}});
    EXPECT_EQ(peer_loopback_only_from_env(), c.on) << (c.value ? c.value : "(unset)");
  }
}

TEST(PeerEnv, RelayMapSigner) {
  {
    Env e(Vars{{kRelayMapSignerVar, "   "}});
    auto s = peer_relay_map_signer_from_env();
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->has_value());
  }
  {
    Env e(Vars{{kRelayMapSignerVar, std::string(62, 'a').c_str()}});
    auto s = peer_relay_map_signer_from_env();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), "QUORVANE_PEER_RELAY_MAP_SIGNER_HEX must decode to exactly 32 bytes");
  }
  {
    Env e(Vars{{kRelayMapSignerVar, "zz"}});
    auto s = peer_relay_map_signer_from_env();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(
        s.error().rfind("decode QUORVANE_PEER_RELAY_MAP_SIGNER_HEX as 32-byte hex public key", 0),
        0u);
  }
  {
    Env e(Vars{{kRelayMapSignerVar, (" " + std::string(64, '0') + "\n").c_str()}});
    auto s = peer_relay_map_signer_from_env();
    ASSERT_TRUE(s.has_value() && s->has_value());
    EXPECT_EQ(**s, (std::array<uint8_t, 32>{}));
  }
}

TEST(PeerEnv, RelayEnableSwitchAndBind) {
  {
    Env e(Vars{});
    auto o = PeerRelayServerOptions::from_env();
    ASSERT_TRUE(o.has_value());
    EXPECT_FALSE(o->has_value());
  }
  {
    Env e(Vars{{kRelayBindVar, "0.0.0.0:3340"}});
    auto o = PeerRelayServerOptions::from_env();
    ASSERT_TRUE(o.has_value() && o->has_value());
    EXPECT_EQ((*o)->bind_addr, "0.0.0.0:3340");
    EXPECT_FALSE((*o)->capability("0.0.0.0:3340").has_value());  // unspecified: no advert
  }
  {
    Env e(Vars{{kRelayEnabledVar, "True"}});
    auto o = PeerRelayServerOptions::from_env();
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error(), "QUORVANE_PEER_RELAY_ENABLED must be a boolean");
  }
  {
    Env e(Vars{{kRelayEnabledVar, "TRUE"}});
    auto o = PeerRelayServerOptions::from_env();
    ASSERT_TRUE(o.has_value() && o->has_value());
    EXPECT_EQ((*o)->bind_addr, "0.0.0.0:0");
  }
  {
    Env e(Vars{{kRelayEnabledVar, "off"}, {kRelayBindVar, "0.0.0.0:3340"}});
    auto o = PeerRelayServerOptions::from_env();
    ASSERT_TRUE(o.has_value());
    EXPECT_FALSE(o->has_value());
  }
  {
    Env e(Vars{{kRelayBindVar, "relay.example:3340"}});
    auto o = PeerRelayServerOptions::from_env();
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error(), "QUORVANE_PEER_RELAY_BIND_ADDR must be host:port");
  }
  {
    Env e(Vars{{kRelayEnabledVar, "1"}, {kRelayUrlVar, "https://relay.example"}});
    auto o = PeerRelayServerOptions::from_env();
    ASSERT_FALSE(o.has_value());
    EXPECT_NE(o.error().find("only http:// relay URLs"), std::string::npos);
  }
}

TEST(PeerEnv, RelayCapability) {
  {
    Env e(Vars{{kRelayUrlVar, "http://192.0.2.7"}, {kRelayEnabledVar, "yes"}});
    auto o = PeerRelayServerOptions::from_env();
    ASSERT_TRUE(o.has_value() && o->has_value());
    EXPECT_EQ((*o)->bind_addr, "0.0.0.0:80");
    auto c = (*o)->capability("0.0.0.0:80");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->relay_url, "http://192.0.2.7");
    EXPECT_EQ(c->public_addrs, (std::vector<std::string>{"192.0.2.7:80"}));
    EXPECT_TRUE(c->enabled);
    EXPECT_EQ(c->version, kRelayDefaultVersion);
  }
  {
    Env e(Vars{{kRelayEnabledVar, "1"}, {kRelayPublicAddrsVar, " a:1 , ,b:2 "}});
    auto o = PeerRelayServerOptions::from_env();
    ASSERT_TRUE(o.has_value() && o->has_value());
    auto c = (*o)->capability("0.0.0.0:9");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->relay_url, "http://a:1");
    EXPECT_EQ(c->public_addrs, (std::vector<std::string>{"a:1", "b:2"}));
  }
  {
    Env e(Vars{{kRelayEnabledVar, "1"}, {kRelayPublicHostVar, "2001:db8::1"}});
    auto o = PeerRelayServerOptions::from_env();
    ASSERT_TRUE(o.has_value() && o->has_value());
    auto c = (*o)->capability("0.0.0.0:3340");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->relay_url, "http://[2001:db8::1]:3340");
  }
}

TEST(PeerEnv, RelayCapsAndRateLimit) {
  for (const char* bad : {"-5", "4294967296", "12x"}) {
    Env e(Vars{{kRelayEnabledVar, "1"}, {kRelayMaxMbpsVar, bad}});
    auto o = PeerRelayServerOptions::from_env();
    ASSERT_FALSE(o.has_value()) << bad;
    EXPECT_EQ(o.error(), "QUORVANE_PEER_RELAY_MAX_MBPS must be a u32");
  }
  struct Case {
    std::optional<uint32_t> mbps;
    std::optional<uint32_t> bytes;
  } cases[] = {{std::nullopt, std::nullopt}, {0, std::nullopt},    {1, 125000},
               {34359, 4294875000u},         {34360, 4294967295u}, {4294967295u, 4294967295u}};
  for (const auto& c : cases) {
    PeerRelayServerOptions o;
    o.max_mbps = c.mbps;
    EXPECT_EQ(o.rate_limit_bytes(), c.bytes);
  }
  Env e(Vars{{kRelayEnabledVar, "1"}, {kRelayMaxConnectionsVar, "+7"}});
  auto o = PeerRelayServerOptions::from_env();
  ASSERT_TRUE(o.has_value() && o->has_value());
  EXPECT_EQ((*o)->max_connections, 7u);
}

TEST(PeerEnv, RelayUrlsFromMapOrderExpiryAndDuplicates) {
  protocol::PeerRelayMap m;
  const uint64_t now = 1000;
  m.relays = {{.relay_url = "http://five-a:1", .priority = 5, .expires_at_ms = 2000},
              {.relay_url = "http://one:1", .priority = 1, .expires_at_ms = 2000},
              {.relay_url = "http://five-b:1", .priority = 5, .expires_at_ms = 2000},
              {.relay_url = "http://expired:1", .priority = 0, .expires_at_ms = now},
              {.relay_url = "not a url", .priority = 0, .expires_at_ms = 2000},
              {.relay_url = "http://one:1", .priority = 9, .expires_at_ms = 2000}};
  EXPECT_EQ(relay_urls_from_map(m, now),
            (std::vector<std::string>{"http://one:1", "http://five-a:1", "http://five-b:1"}));
  EXPECT_TRUE(relay_urls_from_map(std::nullopt, now).empty());
}

TEST(PeerTasks, SendDeadlineGrowsPerStartedMiB) {
  EXPECT_EQ(send_deadline(1).count(), 6);
  EXPECT_EQ(send_deadline(1048576).count(), 6);
  EXPECT_EQ(send_deadline(1048577).count(), 7);
  EXPECT_EQ(send_deadline(16u << 20).count(), 21);
}

TEST(PeerTasks, EndpointAddrForRouteRefusesBadFields) {
  PeerRoute r;
  r.direct_addrs = {"127.0.0.1:5"};
  r.peer_relay_url = "http://relay:7";
  auto ok = endpoint_addr_for_route(r);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->relay_url, "http://relay:7");
  r.direct_addrs = {"127.0.0.1"};
  EXPECT_NE(endpoint_addr_for_route(r).error().find("direct address \"127.0.0.1\""),
            std::string::npos);
  r.direct_addrs.clear();
  r.peer_relay_url = "ftp://relay";
  EXPECT_NE(endpoint_addr_for_route(r).error().find("relay URL"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::node::peer

#include "coordinator/placement/relay_map.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <sstream>

#include "coordinator/registry/test_support.h"
#include "crypto/identity_binding.h"
#include "crypto/relay_map_signing.h"

namespace quorvane::coordinator::placement {
namespace {

using coordinator::testing::node_id;

// Sets an environment variable for the test's lifetime.
struct EnvVar {
  EnvVar(std::string_view name, const char* value) : name_(name) {
    if (value) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~EnvVar() { unsetenv(name_.c_str()); }
  std::string name_;
};

class RelayMapTest : public ::testing::Test {
 protected:
  void add(uint8_t b, std::optional<std::string> url, std::vector<std::string> addrs = {"1.2.3.4"},
           std::optional<std::string> region = std::nullopt) {
    auto n = coordinator::testing::node(node_id(b), conn_.tx);
    protocol::IrohRelayCapability cap;
    cap.enabled = true;
    cap.relay_url = std::move(url);
    cap.public_addrs = std::move(addrs);
    cap.region = std::move(region);
    n.offer.peer_transport = protocol::PeerTransportAdvert{std::nullopt, cap};
    reg_.admit(std::move(n));
  }
  std::vector<std::string> urls(const protocol::PeerRelayMap& m) {
    std::vector<std::string> out;
    for (const auto& e : m.relays) out.push_back(e.relay_url);
    return out;
  }

  boost::asio::io_context ioc_;
  coordinator::testing::Conn conn_ = coordinator::testing::connection(ioc_);
  Registry reg_;
  EnvVar no_allow_{kRelayAllowlistEnv, nullptr};
  EnvVar no_seed_{kRelaySigningSeedEnv, nullptr};
};

TEST(RelayUrl, Rules) {
  struct Case {
    std::string_view url;
    bool ok;
  };
  const Case cases[] = {
      {"https://relay.example.net", true},
      {"HTTPS://relay.example.net/x", true},
      {"https://user@relay.example.net", true},
      {"https://", false},
      {"https:///path", false},
      {"http://127.0.0.1:3340", true},
      {"http://localhost:80/", true},
      {"http://[::1]:3340", true},
      {"http://192.168.1.4:3340", false},
      {"http://user@localhost:3340", false},
      {"http://localhost.evil.net", false},
      {" https://relay.example.net", false},
      {"ftp://relay.example.net", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_url_usable(c.url), c.ok) << c.url;
  EXPECT_FALSE(relay_url_usable("https://" + std::string(505, 'a')));
  EXPECT_TRUE(relay_url_usable("https://" + std::string(504, 'a')));
}

TEST_F(RelayMapTest, EntriesAndOrder) {
  add(1, "https://b.example");
  add(2, "https://a.example", {"1.1.1.1"}, "eu");
  add(3, "http://10.0.0.1:1");                      // private plain http
  add(4, "https://c.example", {" ", ""});           // no public address
  add(5, "https://a.example", {"2.2.2.2"}, "   ");  // same URL, blank region sorts first
  auto m = peer_relay_map_from_registry(reg_, 9, 1000);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->epoch, 9u);
  EXPECT_EQ(urls(*m), (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_EQ(m->relays[0].relay_node_id, node_id(5));
  EXPECT_FALSE(m->relays[0].region);
  EXPECT_EQ(m->relays[0].priority, 0);
  EXPECT_EQ(m->relays[1].priority, 1);
  EXPECT_EQ(m->relays[1].expires_at_ms, 301'000u);
  EXPECT_TRUE(m->signature.empty());
}

TEST_F(RelayMapTest, AtMostSixteen) {
  for (uint8_t b = 1; b <= 20; ++b) add(b, "https://r" + std::to_string(100 + b) + ".example");
  auto m = peer_relay_map_from_registry(reg_, 1, UINT64_MAX - 5);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->relays.size(), 16u);
  EXPECT_EQ(m->relays[15].priority, 15);
  EXPECT_EQ(m->relays[0].expires_at_ms, UINT64_MAX);
}

TEST_F(RelayMapTest, AllowlistAdmitsOnlyNamedNodes) {
  add(1, "https://a.example");
  add(2, "https://b.example");
  const std::string list = ",  not-a-uuid , " + node_id(2).to_string() + " ,";
  EnvVar allow(kRelayAllowlistEnv, list.c_str());
  auto m = peer_relay_map_from_registry(reg_, 1, 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(urls(*m), (std::vector<std::string>{"https://b.example"}));
}

TEST_F(RelayMapTest, NoQualifyingNodeGivesNoMap) {
  add(1, std::nullopt);
  EXPECT_FALSE(peer_relay_map_from_registry(reg_, 1, 0));
}

struct Captured {
  Captured() {
    sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    spdlog::default_logger()->sinks().push_back(sink);
  }
  ~Captured() {
    auto& s = spdlog::default_logger()->sinks();
    s.erase(std::remove(s.begin(), s.end(), sink), s.end());
  }
  std::ostringstream out;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
};

TEST_F(RelayMapTest, SigningSeed) {
  add(1, "https://a.example");
  {
    EnvVar seed(kRelaySigningSeedEnv, std::string(64, '7').c_str());
    auto m = peer_relay_map_from_registry(reg_, 1, 0);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->signer_public_key.size(), 32u);
    EXPECT_TRUE(crypto::relay_map_signature_self_consistent(*m));
  }
  {
    const std::string short_seed(62, '7');  // 31 bytes
    EnvVar seed(kRelaySigningSeedEnv, short_seed.c_str());
    Captured log;
    auto m = peer_relay_map_from_registry(reg_, 1, 0);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->signature.empty());
    const std::string out = log.out.str();
    EXPECT_NE(out.find("invalid peer relay map signing seed; publishing unsigned map"),
              std::string::npos);
    EXPECT_NE(out.find(std::string(kRelaySigningSeedEnv)), std::string::npos);
    EXPECT_EQ(out.find(short_seed), std::string::npos);  // the value is never logged
  }
}

TEST(PeerRelayMode, DirectOnlyWhenBothBindTheirEndpoints) {
  boost::asio::io_context ioc;
  auto conn = coordinator::testing::connection(ioc);
  auto bound_node = [&](uint8_t b, std::string alpn) {
    auto n = coordinator::testing::node(node_id(b), conn.tx);
    n.offer.x25519_pubkey.fill(b);
    protocol::IrohEndpointAdvert a;
    a.alpn = std::move(alpn);
    a.direct_addrs = {"10.0.0." + std::to_string(b) + ":7000"};
    std::array<uint8_t, 32> seed;
    seed.fill(static_cast<uint8_t>(b + 100));
    // Once to learn the endpoint key, then again over the advert that names it.
    crypto::bind_iroh_identity(a, seed, n.offer.node_id, n.offer.x25519_pubkey);
    a.endpoint_id = a.identity_binding->public_key;
    crypto::bind_iroh_identity(a, seed, n.offer.node_id, n.offer.x25519_pubkey);
    n.offer.peer_transport = protocol::PeerTransportAdvert{a, std::nullopt};
    return n;
  };
  auto a = bound_node(1, std::string(protocol::kPeerAlpn));
  auto b = bound_node(2, std::string(protocol::kPeerAlpn));
  auto c = bound_node(3, "quorvane-peer/2");
  EXPECT_EQ(peer_relay_mode(a, b),
            protocol::RelayMode::iroh_from(*b.offer.peer_transport->iroh_endpoint));
  EXPECT_EQ(peer_relay_mode(a, c), protocol::RelayMode(protocol::RelayModeCoordinator{}));
  EXPECT_EQ(peer_relay_mode(c, a), protocol::RelayMode(protocol::RelayModeCoordinator{}));
  // A binding made for another key-exchange key does not verify.
  b.offer.x25519_pubkey.fill(9);
  EXPECT_EQ(peer_relay_mode(a, b), protocol::RelayMode(protocol::RelayModeCoordinator{}));
}

}  // namespace
}  // namespace quorvane::coordinator::placement

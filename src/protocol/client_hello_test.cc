#include "protocol/client_hello.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

std::array<uint8_t, 24> random_bytes() {
  std::array<uint8_t, 24> r{};
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(0xa0 + i);
  return r;
}

ClientWelcome welcome_with(std::optional<AuthChallenge> c) {
  ClientWelcome w;
  w.client_id = *ClientId::parse("0f0e0d0c-0b0a-4908-8706-050403020100");
  w.auth_challenge = std::move(c);
  return w;
}

TEST(ClientHello, FixedSizesAndRoundTrip) {
  ClientHello h;
  h.submitter_pubkey.fill(7);
  auto bytes = *wire::encode(h);
  ASSERT_EQ(bytes.size(), 36u);
  EXPECT_EQ(bytes[0], 89);  // little-endian version first
  EXPECT_EQ(*wire::decode<ClientHello>(bytes), h);

  auto bare = welcome_with(std::nullopt);
  EXPECT_EQ(wire::encoded_len(bare), 21u);
  auto c = make_auth_challenge(1700000000, 300, random_bytes(), "Sign in to QuorVane", "coord.qv");
  auto full = welcome_with(c);
  auto fb = *wire::encode(full);
  EXPECT_EQ(fb.size(), 69u + 19u + 8u);
  EXPECT_EQ(*wire::decode<ClientWelcome>(fb), full);
  EXPECT_EQ(*wire::decode<ClientWelcome>(*wire::encode(bare)), bare);
}

TEST(ClientHello, WelcomeDecodeRefusals) {
  auto good = *wire::encode(
      welcome_with(make_auth_challenge(5, 5, random_bytes(), "Sign in to QuorVane", "r")));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string text;
  };
  std::vector<Case> cases;
  auto bad_option = good;
  bad_option[20] = 2;
  cases.push_back({"option byte 2", bad_option,
                   "Invalid Option representation: 2. The first byte must be 0 or 1"});
  cases.push_back({"ends early", std::vector<uint8_t>(good.begin(), good.end() - 1),
                   "Unexpected length of input"});
  auto bad_utf8 = good;
  bad_utf8[20 + 1 + 32 + 4] = 0xff;  // first byte of the message
  cases.push_back({"message not utf-8", bad_utf8, ""});
  auto trailing = good;
  trailing.push_back(0);
  cases.push_back({"trailing byte", trailing, "Not all bytes read"});
  for (const auto& c : cases) {
    auto r = wire::decode<ClientWelcome>(c.bytes);
    ASSERT_FALSE(r) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text, c.text) << c.name;
    }
  }
}

TEST(ClientHello, VersionCheck) {
  for (uint32_t v : {88u, 90u, 0u}) {
    auto r = check_hello_version(ClientHello{v, {}});
    ASSERT_FALSE(r) << v;
    EXPECT_EQ(r.error(),
              "client protocol version skew: client " + std::to_string(v) + " vs coordinator 89");
  }
  EXPECT_TRUE(check_hello_version(ClientHello{89, {}}));
}

TEST(ClientHello, ChallengeNonceAndExpiry) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t now, lifetime, expires;
  };
  for (auto c : std::vector<Case>{{1700000000, 600, 1700000600},
                                  {0, 0, 0},
                                  {max - 10, 10, max},
                                  {max - 10, 11, max},
                                  {max, max, max}}) {
    auto ch = make_auth_challenge(c.now, c.lifetime, random_bytes(), "m", "r");
    EXPECT_EQ(challenge_issued_at(ch.nonce), c.now);
    EXPECT_EQ(ch.expires_at, c.expires) << c.now << " + " << c.lifetime;
    EXPECT_TRUE(std::equal(ch.nonce.begin() + 8, ch.nonce.end(), random_bytes().begin()));
  }
  // Big-endian: the most significant byte of the time comes first.
  auto ch = make_auth_challenge(0x0102030405060708ull, 1, random_bytes(), "m", "r");
  EXPECT_EQ(ch.nonce[0], 1);
  EXPECT_EQ(ch.nonce[7], 8);
}

TEST(ClientHello, OnlyTheSignInTextIsSigned) {
  for (auto [text, sign] :
       std::vector<std::pair<std::string, bool>>{{"Sign in to QuorVane", true},
                                                 {"sign in to QuorVane", false},
                                                 {"Sign in to QuorVane ", false},
                                                 {"Bind this QuorVane node to my account", false},
                                                 {"", false}}) {
    EXPECT_EQ(is_session_sign_in(make_auth_challenge(1, 1, random_bytes(), text, "r")), sign)
        << text;
  }
}

TEST(ClientHello, ClientIds) {
  auto a = ClientId::make(), b = ClientId::make();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.to_string().size(), 36u);
  EXPECT_EQ(a.bytes()[6] >> 4, 4);       // version 4
  EXPECT_EQ(a.bytes()[8] & 0xc0, 0x80);  // variant bits 10
  auto id = *ClientId::parse("0f0e0d0c-0b0a-4908-8706-050403020100");
  EXPECT_EQ(wire::debug(id), "ClientId(0f0e0d0c-0b0a-4908-8706-050403020100)");
  EXPECT_EQ(wire::debug(id, true), "ClientId(\n    0f0e0d0c-0b0a-4908-8706-050403020100,\n)");
  EXPECT_EQ(std::hash<ClientId>{}(id), std::hash<ClientId>{}(ClientId::from_bytes(id.bytes())));
}

}  // namespace
}  // namespace quorvane::protocol

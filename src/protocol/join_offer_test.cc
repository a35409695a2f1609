#include "protocol/join_offer.h"

#include <gtest/gtest.h>

#include "protocol/join_refusals.h"
#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

TrainJoinOffer empty_offer() {
  TrainJoinOffer o;
  o.node_id = *NodeId::parse("6f1c2a4e-0b1d-4c8e-9a77-3e2f10a0b0c1");
  return o;
}

size_t len(const TrainJoinOffer& o) {
  auto n = wire::checked_encoded_len(o);
  EXPECT_TRUE(n.has_value());
  auto bytes = wire::encode(o);
  EXPECT_TRUE(bytes.has_value());
  EXPECT_EQ(*n, bytes->size());
  auto back = wire::decode<TrainJoinOffer>(*bytes);
  EXPECT_TRUE(back.has_value()) << back.error().message();
  if (back) {
    EXPECT_EQ(*back, o);
  }
  return *n;
}

TEST(JoinOffer, ByteSizesOfItsOptionalParts) {
  struct Case {
    const char* name;
    void (*set)(TrainJoinOffer&);
    size_t size;
  };
  const Case cases[] = {
      {"all empty, Mac", [](TrainJoinOffer&) {}, 117},
      {"Hopper", [](TrainJoinOffer& o) { o.domain = ComputeDomain::hopper(); }, 117},
      {"BlackwellNvl X8",
       [](TrainJoinOffer& o) { o.domain = ComputeDomain::blackwell_nvl(NvlWidth::kX8); }, 118},
      {"rollout_pubkey", [](TrainJoinOffer& o) { o.rollout_pubkey.emplace(); }, 149},
      {"available_until", [](TrainJoinOffer& o) { o.available_until = 5; }, 125},
      {"physical_memory_bytes", [](TrainJoinOffer& o) { o.physical_memory_bytes = 5; }, 125},
      {"serving_budgets", [](TrainJoinOffer& o) { o.serving_budgets = ServingBudgets{1, 2}; },
       133},
      {"app_attest without key id", [](TrainJoinOffer& o) { o.app_attest.emplace(); }, 134},
      {"app_attest with key id",
       [](TrainJoinOffer& o) {
         o.app_attest.emplace();
         o.app_attest->key_id.emplace();
       },
       166},
      {"owner proof of 64 bytes",
       [](TrainJoinOffer& o) {
         o.owner_proof = NodeOwnerProof{"alice.vyre", "ed25519:abc", std::vector<uint8_t>(64, 9)};
       },
       117 + 4 + 10 + 4 + 11 + 4 + 64},
      {"two artifacts", [](TrainJoinOffer& o) { o.serving_artifacts.resize(2); }, 117 + 64},
      {"non-ASCII chip and city (bytes, not characters)",
       [](TrainJoinOffer& o) {
         o.chip = "Ærø M4 ✓";
         o.city = "Zürich";
       },
       117 + 12 + 4 + 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = empty_offer();
    c.set(o);
    EXPECT_EQ(len(o), c.size);
  }
}

TEST(JoinOffer, DomainBytesAndEnumBounds) {
  auto o = empty_offer();
  o.domain = ComputeDomain::blackwell_nvl(NvlWidth::kX8);
  auto bytes = *wire::encode(o);
  // node_id 16, chip 4, mem 8+4+4, two options, trust, attestation 13, backend.
  const size_t backend_at = 16 + 4 + 16 + 2 + 1 + 13;
  EXPECT_EQ(bytes[backend_at + 1], 2);
  EXPECT_EQ(bytes[backend_at + 2], 3);

  struct Case {
    const char* name;
    size_t at;
    uint8_t max_ok;
  };
  const Case cases[] = {
      {"trust_level", backend_at - 14, 3},
      {"backend", backend_at, 2},
      {"nvl width", backend_at + 2, 3},
      {"domain tag", backend_at + 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = bytes;
    ok[c.at] = c.max_ok;
    EXPECT_TRUE(wire::decode<TrainJoinOffer>(ok).has_value());
    auto bad = bytes;
    bad[c.at] = c.max_ok + 1;
    auto r = wire::decode<TrainJoinOffer>(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, wire::ErrorKind::kBadTag);
  }
  // Every truncation fails.
  for (size_t n = 0; n < bytes.size(); ++n)
    EXPECT_FALSE(wire::decode<TrainJoinOffer>(std::span(bytes.data(), n)).has_value()) << n;
}

TEST(JoinOffer, JsonAbsentOptionalsAreLeftOutOrNull) {
  auto o = empty_offer();
  const std::string json = wire::to_json(o);
  for (const char* gone : {"payout_account", "available_until", "rollout_pubkey",
                           "physical_memory_bytes"})
    EXPECT_EQ(json.find(std::string("\"") + gone + "\""), std::string::npos) << gone;
  for (const char* null_key : {"lan_cluster_hint", "city", "owner_proof", "peer_transport",
                               "serving_budgets", "app_attest"})
    EXPECT_NE(json.find(std::string("\"") + null_key + "\":null"), std::string::npos) << null_key;
  auto back = wire::from_json<TrainJoinOffer>(json);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, o);

  o.payout_account = "bob.vyre";
  o.available_until = 1700000000;
  o.rollout_pubkey.emplace().fill(3);
  o.physical_memory_bytes = 1ull << 36;
  o.owner_proof = NodeOwnerProof{"a", "ed25519:k", {1, 2}};
  o.app_attest = AppAttestAnnouncement{std::nullopt, {}};
  o.serving_artifacts.resize(1);
  o.issued_at_unix = 42;
  back = wire::from_json<TrainJoinOffer>(wire::to_json(o, /*pretty=*/true));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, o);
}

TEST(JoinOffer, JsonReadingRules) {
  auto o = empty_offer();
  std::string json = wire::to_json(o);
  auto strip = [&](std::string text, const std::string& key_and_value) {
    auto at = text.find(key_and_value);
    EXPECT_NE(at, std::string::npos) << key_and_value;
    text.erase(at, key_and_value.size());
    return text;
  };
  // Missing serving_artifacts and issued_at_unix: empty and 0.
  auto r = wire::from_json<TrainJoinOffer>(
      strip(strip(json, "\"serving_artifacts\":[],"), "\"issued_at_unix\":0,"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->serving_artifacts.empty());
  EXPECT_EQ(r->issued_at_unix, 0u);

  r = wire::from_json<TrainJoinOffer>(strip(json, "\"chip\":\"\","));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "missing field `chip`");

  std::string twice = json;
  twice.insert(1, "\"city\":\"Oslo\",");
  r = wire::from_json<TrainJoinOffer>(twice);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "duplicate field `city`");

  // A signature given as a JSON string reads as its bytes.
  auto proof = wire::from_json<NodeOwnerProof>(
      R"({"account_id":"a","public_key":"k","signature":"abc"})");
  ASSERT_TRUE(proof.has_value()) << proof.error().message();
  EXPECT_EQ(proof->signature, (std::vector<uint8_t>{'a', 'b', 'c'}));

  auto ann = wire::from_json<AppAttestAnnouncement>(R"({"install_id":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]})");
  ASSERT_TRUE(ann.has_value()) << ann.error().message();
  EXPECT_FALSE(ann->key_id.has_value());
  ann = wire::from_json<AppAttestAnnouncement>(R"({"key_id":null})");
  ASSERT_FALSE(ann.has_value());
  EXPECT_EQ(ann.error().text, "missing field `install_id`");
  EXPECT_FALSE(wire::from_json<AppAttestAnnouncement>(R"({"install_id":[1,2]})").has_value());
  EXPECT_FALSE(wire::from_json<ServingBudgets>(R"({"device_bytes":-1,"total_bytes":0})"));
  EXPECT_FALSE(wire::from_json<ServingBudgets>(R"({"device_bytes":1.5,"total_bytes":0})"));
}

TEST(JoinOffer, LogFormHidesSecretsAndIdentifiers) {
  auto o = empty_offer();
  o.owner_proof = NodeOwnerProof{"alice.vyre", "ed25519:pub", std::vector<uint8_t>(64, 0xab)};
  o.app_attest = AppAttestAnnouncement{std::array<uint8_t, 32>{}, {}};
  o.app_attest->key_id->fill(0xcd);
  o.app_attest->install_id.fill(0xef);
  const std::string text = wire::debug(o);
  EXPECT_NE(text.find("TrainJoinOffer {"), std::string::npos);
  EXPECT_NE(text.find("signature_len: 64"), std::string::npos) << text;
  EXPECT_EQ(text.find("171"), std::string::npos) << text;  // 0xab
  EXPECT_EQ(text.find("205"), std::string::npos) << text;  // 0xcd
  EXPECT_EQ(text.find("239"), std::string::npos) << text;  // 0xef
  auto count = [](const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  };
  const std::string ann = wire::debug(*o.app_attest);
  EXPECT_EQ(count(ann, "<redacted>"), 2u) << ann;
  o.app_attest->key_id.reset();
  EXPECT_EQ(count(wire::debug(*o.app_attest), "<redacted>"), 1u);
  // Every field of the offer is named, in order.
  size_t at = 0;
  for (const char* f : {"node_id", "chip", "city", "attestation", "domain", "x25519_pubkey",
                        "owner_proof", "serving_artifacts", "issued_at_unix", "app_attest"}) {
    auto next = text.find(std::string(f) + ":", at);
    ASSERT_NE(next, std::string::npos) << f;
    at = next;
  }

  AppAttestProof proof = AppAttestAssertion{"https://app.example", std::vector<uint8_t>(70, 0x5a)};
  std::string p = wire::debug(proof);
  EXPECT_NE(p.find("https://app.example"), std::string::npos) << p;
  EXPECT_NE(p.find("assertion_len: 70"), std::string::npos) << p;
  EXPECT_EQ(p.find("90"), std::string::npos) << p;
  proof = AppAttestAttestation{"o", std::vector<uint8_t>(3, 0x5a)};
  p = wire::debug(proof);
  EXPECT_NE(p.find("attestation_object_len: 3"), std::string::npos) << p;
}

}  // namespace
}  // namespace quorvane::protocol

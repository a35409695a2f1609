// The membership file: layout, round trip through a real state-base
// directory, and the reader's refusals.
#include "coordinator/registry/membership.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "coordinator/registry/registry.h"
#include "coordinator/registry/test_support.h"
#include "store/local_disk_store.h"
#include "transport/test_support.h"

namespace quorvane::coordinator {
namespace {

using namespace testing;
using transport::testing::run;
namespace fs = std::filesystem;

NodeRecord full_record(boost::asio::io_context& ioc) {
  Conn c = connection(ioc);
  auto n = node(node_id(1), c.tx, "alice.vyre", true, protocol::TrustLevel::kHardware);
  n.offer.domain = protocol::ComputeDomain::blackwell_nvl(protocol::NvlWidth::kX4);
  n.offer.serving_artifacts = {digest(0xab)};
  n.offer.owner_proof = protocol::NodeOwnerProof{"alice.vyre", "ed25519:xyz", {1, 2, 3}};
  n.offer.serving_budgets = protocol::ServingBudgets{1 << 20, 2 << 20};
  n.offer.lan_cluster_hint = "rack-7";
  n.verified.attested_spki = protocol::SpkiFingerprint{};
  n.verified.attested_spki->bytes.fill(9);
  n.verified.device_id = attestation::ArrayBytes{{4, 5, 6}};
  n.verified.attested_at_secs = 1700000000;
  return NodeRecord::from(n);
}

NodeRecord bare_record(boost::asio::io_context& ioc) {
  Conn c = connection(ioc);
  return NodeRecord::from(node(node_id(2), c.tx));
}

TEST(MembershipFile, AbsentValuesAreNullOrLeftOutAsTheLayoutSays) {
  boost::asio::io_context ioc;
  auto bytes = membership_bytes({bare_record(ioc), full_record(ioc)});
  const std::string text(bytes.begin(), bytes.end());
  auto doc = nlohmann::ordered_json::parse(text);
  ASSERT_TRUE(doc.is_array());
  const auto& bare = doc[0];
  EXPECT_TRUE(bare.at("owner_account").is_null());
  for (auto key : {"payout_account", "owner_proof", "serving_artifacts", "serving_budgets",
                   "peer_transport", "app_attest", "available_until", "physical_memory_bytes"}) {
    EXPECT_FALSE(bare.at("offer").contains(key)) << key;
  }
  EXPECT_TRUE(bare.at("offer").at("lan_cluster_hint").is_null());
  EXPECT_TRUE(bare.at("verified").at("attested_spki").is_null());
  const auto& full = doc[1];
  EXPECT_EQ(full.at("owner_account"), "alice.vyre");
  EXPECT_EQ(full.at("offer").at("domain"), nlohmann::ordered_json({{"blackwell_nvl", "x4"}}));
  EXPECT_EQ(full.at("offer").at("serving_artifacts")[0], digest(0xab).to_hex());
  EXPECT_TRUE(full.at("verified").at("device_id").is_array());
  // Keys in record order, two-space indentation.
  std::vector<std::string> keys;
  for (auto& [k, v] : full.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"offer", "verified", "owner_account", "staked"}));
  EXPECT_NE(text.find("\n  {\n    \"offer\": {\n      \"node_id\": "), std::string::npos);
}

TEST(MembershipFile, RoundTripsThroughARealStateBase) {
  boost::asio::io_context ioc;
  boost::asio::thread_pool pool(1);
  auto dir = fs::temp_directory_path() / ("qv_membership_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  store::LocalDiskStore st(dir, pool.get_executor());
  RegistryReadGate gate;

  Registry reg;
  Conn c1 = connection(ioc), c2 = connection(ioc);
  reg.admit(node(node_id(3), c1.tx, "bob.vyre"));
  reg.merge_known({full_record(ioc), bare_record(ioc)});
  auto records = reg.snapshot();
  auto wrote = run(ioc, write_membership(st, gate, records));
  ASSERT_TRUE(wrote && *wrote) << (wrote ? wrote->error() : "timeout");
  ASSERT_TRUE(fs::exists(dir / "registry" / "membership.json"));

  auto read = run(ioc, read_membership(st, gate, 100));
  ASSERT_TRUE(read && *read && **read);
  auto back = std::move(***read);
  auto by_id = [](std::vector<NodeRecord> v) {
    std::sort(v.begin(), v.end(),
              [](const auto& a, const auto& b) { return a.offer.node_id < b.offer.node_id; });
    return v;
  };
  EXPECT_EQ(by_id(back), by_id(records));  // field by field, optional and absent keys included

  Registry fresh;
  fresh.merge_known(std::move(back));
  EXPECT_EQ(fresh.known().size(), 3u);
  EXPECT_EQ(fresh.owner_account(node_id(3)), account("bob.vyre"));
  fs::remove_all(dir);
  pool.join();
}

TEST(MembershipFile, UnparsableFileIsSetAsideAndReadsAsAbsent) {
  boost::asio::io_context ioc;
  boost::asio::thread_pool pool(1);
  auto dir = fs::temp_directory_path() / ("qv_membership_bad_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "registry");
  { std::ofstream(dir / "registry" / "membership.json") << "[{\"offer\": 3}]"; }
  store::LocalDiskStore st(dir, pool.get_executor());
  RegistryReadGate gate;
  auto read = run(ioc, read_membership(st, gate, 1234));
  ASSERT_TRUE(read && *read);
  EXPECT_FALSE(**read);
  EXPECT_FALSE(gate.unreadable());
  bool kept = false;
  for (auto& e : fs::directory_iterator(dir / "registry")) {
    kept |= e.path().filename().string().starts_with("membership.json.unreadable-");
  }
  EXPECT_TRUE(kept);
  fs::remove_all(dir);
  pool.join();
}

TEST(MembershipFile, AnUnreadableFileClosesTheGateAndIsNeverOverwritten) {
  boost::asio::io_context ioc;
  boost::asio::thread_pool pool(1);
  auto dir = fs::temp_directory_path() / ("qv_membership_io_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // A directory where the file should be: every read fails, not as absent.
  fs::create_directories(dir / "registry" / "membership.json");
  store::LocalDiskStore st(dir, pool.get_executor());
  RegistryReadGate gate;
  auto read = run(ioc, read_membership(st, gate, 100));
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
  EXPECT_TRUE(gate.unreadable());
  auto wrote = run(ioc, write_membership(st, gate, {}));
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote);
  EXPECT_TRUE(fs::is_directory(dir / "registry" / "membership.json"));
  fs::remove_all(dir);
  pool.join();
}

TEST(MembershipFile, ClosedGateRefusesTheWrite) {
  boost::asio::io_context ioc;
  boost::asio::thread_pool pool(1);
  auto dir = fs::temp_directory_path() / ("qv_membership_gate_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  store::LocalDiskStore st(dir, pool.get_executor());
  RegistryReadGate gate;
  gate.state = RegistryReadGate::kUnreadable;
  auto wrote = run(ioc, write_membership(st, gate, {}));
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote);
  EXPECT_FALSE(fs::exists(dir / "registry" / "membership.json"));
  fs::remove_all(dir);
  pool.join();
}

TEST(MembershipFile, MergeKnownKeepsTheFirstOfDuplicates) {
  boost::asio::io_context ioc;
  auto a = full_record(ioc);
  auto b = a;
  b.staked = false;
  Registry reg;
  reg.merge_known({a, b});
  EXPECT_TRUE(reg.known().at(node_id(1)).staked);
  auto c = a;
  c.owner_account = "carol.vyre";
  reg.merge_known({c});
  EXPECT_EQ(reg.known().at(node_id(1)).owner_account, "alice.vyre");
}

TEST(MembershipFile, EmptyArtifactListReadsBackEmpty) {
  auto parsed = parse_membership(membership_bytes({}));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->empty());
  boost::asio::io_context ioc;
  auto again = parse_membership(membership_bytes({bare_record(ioc)}));
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_TRUE((*again)[0].offer.serving_artifacts.empty());
  EXPECT_FALSE(parse_membership(std::vector<uint8_t>{'{', '}'}));
}

}  // namespace
}  // namespace quorvane::coordinator

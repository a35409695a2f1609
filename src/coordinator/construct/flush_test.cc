#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "coordinator/construct/coordinator_state.h"
#include "coordinator/construct/membership_file.h"
#include "coordinator/construct/revocations.h"
#include "coordinator/construct/test_fakes.h"
#include "coordinator/persist/test_support.h"

namespace quorvane::coordinator {
namespace {

namespace asio = boost::asio;
using testing::FakeBilling;
using testing::FakeMembership;
using testing::FakeParts;
using testing::FaultyStore;
using testing::LogCapture;
using testing::Runtime;
using testing::TempDir;

const protocol::JobId kEscrow = *protocol::JobId::parse("11111111-2222-4333-8444-555555555555");
const protocol::NodeId kNodeA = *protocol::NodeId::parse("0a0a0a0a-0000-4000-8000-00000000000a");
const protocol::NodeId kNodeB = *protocol::NodeId::parse("0b0b0b0b-0000-4000-8000-00000000000b");

std::optional<std::string> no_env(std::string_view) { return std::nullopt; }

KnownNode known(const protocol::NodeId& id, std::optional<std::string> owner) {
  std::string rec = "{\"offer\":{\"node_id\":\"" + id.to_string() + "\"},\"owner_account\":" +
                    (owner ? "\"" + *owner + "\"" : std::string("null")) + ",\"staked\":false}";
  return KnownNode{id, owner, rec};
}

// A coordinator on one state base: boot builds it and runs the boot loads;
// dropping it without a final flush is a kill.
class StateBase : public ::testing::Test {
 protected:
  std::shared_ptr<CoordinatorState> boot(
      const std::function<void(CoordinatorConfig&)>& tweak = {}) {
    CoordinatorConfig config;
    config.state_base = base().string();
    if (tweak) tweak(config);
    ConstructInputs in;
    in.blocking = rt.blocking();
    in.env = no_env;
    in.store = store;
    auto built = CoordinatorState::new_with_import(std::move(config), std::move(in));
    EXPECT_TRUE(built.has_value()) << built.error().message();
    auto s = CoordinatorState::with_serving_source(std::move(*built), nullptr);
    billing = std::make_shared<FakeBilling>();
    s->set_billing(billing);
    if (clock) s->set_clock(clock);
    rt.run(install(s));
    rt.run(s->load_membership());
    rt.run(s->load_published_models());
    rt.run(s->load_durable_tables());
    rt.run(s->load_run_history(true, true));
    return s;
  }
  static asio::awaitable<void> install(std::shared_ptr<CoordinatorState> s) {
    auto g = co_await s->inner.lock();
    g->registry = std::make_unique<FakeMembership>();
  }
  static asio::awaitable<std::vector<KnownNode>> members(std::shared_ptr<CoordinatorState> s) {
    auto g = co_await s->inner.lock();
    co_return g->registry->snapshot();
  }
  static asio::awaitable<void> remember(std::shared_ptr<CoordinatorState> s, KnownNode n) {
    auto g = co_await s->inner.lock();
    g->registry->merge_known({std::move(n)});
  }
  static asio::awaitable<void> revoke(std::shared_ptr<CoordinatorState> s, protocol::NodeId n) {
    {
      auto g = co_await s->inner.lock();
      g->revoked_nodes.insert(n);
    }
    co_await s->persist_revocations();
  }

  std::filesystem::path base() const { return dir.path() / "base"; }
  std::filesystem::path file(std::string_view key) const { return base() / std::string(key); }
  std::string read(std::string_view key) const {
    std::ifstream in(file(key), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write(std::string_view key, std::string_view bytes) const {
    std::filesystem::create_directories(file(key).parent_path());
    std::ofstream(file(key), std::ios::binary) << bytes;
  }
  bool has_set_aside(std::string_view key) const {
    const auto dir = file(key).parent_path();
    const std::string stem = file(key).filename().string() + ".unreadable-";
    if (!std::filesystem::exists(dir)) return false;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with(stem)) return true;
    }
    return false;
  }

  Runtime rt;
  TempDir dir;
  std::shared_ptr<FaultyStore> store = [this] {
    std::filesystem::create_directories(dir.path() / "base");
    return std::make_shared<FaultyStore>(dir.path() / "base", rt.blocking());
  }();
  std::shared_ptr<FakeBilling> billing;
  std::function<uint64_t()> clock;
};

ApiKeyRecord key_record(std::string account, std::optional<protocol::JobId> escrow,
                        std::optional<uint64_t> revoked = std::nullopt) {
  ApiKeyRecord r;
  r.account = std::move(account);
  r.prefix = "sk-live-01234567";
  r.created_at = 100;
  r.escrow_job = escrow;
  r.revoked_at = revoked;
  return r;
}

PublishedModel model(std::string id) {
  PublishedModel m;
  m.model_id = std::move(id);
  m.name = "M";
  m.owner = "alice.vyre";
  m.reference_uri = "hf://x";
  m.content_hash = "abc";
  m.ingested_shards = {{0, 0, "ff"}};
  return m;
}

TEST_F(StateBase, WriteFlushKillBootSameState) {
  {
    auto s = boot();
    rt.run(
        s->api_keys->mutate([](ApiKeyTable& t) { t["aa"] = key_record("alice.vyre", kEscrow); }));
    rt.run(s->app_links->mutate([](LinkTable& t) {
      LinkRecord l;
      l.link_id[0] = 1;
      l.principal = "alice.vyre";
      l.app_account = "app.vyre";
      l.created_at = 5;
      l.expires_at = 4000000000;
      t.links["01000000000000000000000000000000"] = l;
    }));
    ASSERT_TRUE(s->published.publish(model("m1")));
    rt.run(remember(s, known(kNodeA, "bob.vyre")));
    rt.run(revoke(s, kNodeB));
    PolicyPatch patch;
    patch.owner_deploys = false;
    ASSERT_TRUE(s->apply_policy(patch, "test", 0u));
    ASSERT_TRUE(rt.run(s->save_runtime_policy()));
    ASSERT_TRUE(rt.run(s->wal_phase->wal()->append(WalTokenCredit{kEscrow, kNodeA, 7})));
    EXPECT_TRUE(rt.run(s->flush_durable_state()));
    EXPECT_EQ(billing->saves.load(), 1);
  }  // killed: no final flush
  auto s = boot();
  EXPECT_EQ(rt.run(s->api_keys->read([](const ApiKeyTable& t) { return t; })).at("aa"),
            key_record("alice.vyre", kEscrow));
  EXPECT_EQ(rt.run(s->app_links->read([](const LinkTable& t) { return t.links.size(); })), 1u);
  ASSERT_EQ(s->published.list_all().size(), 1u);
  EXPECT_EQ(s->published.list_all()[0], model("m1"));
  auto nodes = rt.run(members(s));
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].node_id, kNodeA);
  EXPECT_EQ(nodes[0].owner_account, "bob.vyre");
  EXPECT_FALSE(s->runtime_policy().owner_deploys);
  EXPECT_EQ(s->runtime_policy().version, 1u);
  ASSERT_EQ(billing->bound.size(), 1u);
  EXPECT_EQ(billing->bound[0], std::pair(std::string("alice.vyre"), kEscrow));
  EXPECT_TRUE(s->deny_list_read.load());
  EXPECT_FALSE(s->deny_list_unknown());
  // The log was compacted to its mark once the billing snapshots were saved.
  EXPECT_TRUE(rt.run(s->wal_phase->wal()->read())->empty());
}

// A table whose stored copy cannot be read is never written, whatever the
// flush does, and its writers refuse.
TEST_F(StateBase, UnreadableTablesAreLeftByteIdentical) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"auth/api-keys.json", R"({"aa":{"account":"a","kind":"live","prefix":"p","created_at":1}})"},
      {"auth/app-links.json", R"({"schema":0,"links":{}})"},
      {std::string(kRevocationsKey), R"({"operators":[],"nodes":[]})"},
      {std::string(kRuntimePolicyKey),
       R"({"version":2,"launch_profile":"standard","min_trust":"none","require_api_key":false,"allow_unstaked":false,"auto_register_devices":true,"owner_deploys":false})"},
      {std::string(kMembershipKey), "[]"},
      {std::string(kPublishedModelsKey), "[]"},
      {std::string(kResearchKey), R"({"commentary":[],"findings":[]})"},
      {std::string(kRunsKey), "[]"},
  };
  for (const auto& [key, bytes] : files) {
    write(key, bytes);
    store->fail_get.insert(key);
  }
  auto s = boot();
  EXPECT_FALSE(s->api_keys->faithful());
  EXPECT_FALSE(s->app_links->faithful());
  EXPECT_FALSE(s->research->faithful());
  EXPECT_TRUE(s->roster_read.unreadable());
  EXPECT_TRUE(s->deny_list_unknown());
  EXPECT_FALSE(s->policy_read.load());
  EXPECT_TRUE(s->membership_read.unreadable());
  EXPECT_TRUE(s->published.unreadable());
  // Writers refuse; the changes hold in memory only.
  EXPECT_FALSE(rt.run(s->api_keys->mutate([](ApiKeyTable& t) { t["bb"] = key_record("b", {}); })));
  EXPECT_FALSE(s->published.publish(model("m")));
  rt.run(revoke(s, kNodeA));
  EXPECT_FALSE(rt.run(s->save_runtime_policy()));
  rt.run(remember(s, known(kNodeB, std::nullopt)));
  EXPECT_TRUE(rt.run(s->flush_durable_state()));
  EXPECT_TRUE(rt.run(s->flush_durable_state()));
  for (const auto& [key, bytes] : files) EXPECT_EQ(read(key), bytes) << key;
}

TEST_F(StateBase, CorruptTables) {
  const std::string garbage = "{not json";
  for (auto key : {"auth/api-keys.json", "auth/app-links.json", "revocations/v1.json",
                   "runtime-policy/v1.json", "registry/membership.json", "published/models.json",
                   "observability/research.json"}) {
    write(key, garbage);
  }
  auto s = boot();
  rt.run(remember(s, known(kNodeB, std::nullopt)));
  EXPECT_TRUE(rt.run(s->flush_durable_state()));
  // Tables and snapshots: kept for recovery, writes refused.
  for (auto key : {"auth/api-keys.json", "auth/app-links.json", "revocations/v1.json",
                   "runtime-policy/v1.json", "observability/research.json"}) {
    EXPECT_EQ(read(key), garbage) << key;
  }
  EXPECT_TRUE(s->deny_list_unknown());
  // Registry files: set aside, read as absent, written again.
  for (auto key : {"registry/membership.json", "published/models.json"}) {
    EXPECT_TRUE(has_set_aside(key)) << key;
    EXPECT_NE(read(key), garbage) << key;
  }
  EXPECT_NE(read("registry/membership.json").find(kNodeB.to_string()), std::string::npos);
}

TEST_F(StateBase, AbsentTablesStartEmptyAndAreWritten) {
  auto s = boot();
  EXPECT_TRUE(s->api_keys->faithful());
  EXPECT_TRUE(s->policy_read.load());
  EXPECT_FALSE(s->deny_list_unknown());
  EXPECT_TRUE(rt.run(s->flush_durable_state()));
  EXPECT_EQ(read("auth/api-keys.json"), "{}");
  EXPECT_EQ(read("auth/app-links.json"), R"({"schema":0,"links":{}})");
  EXPECT_EQ(read("published/models.json"), "[]");
  EXPECT_EQ(read("registry/membership.json"), "[]");
  EXPECT_EQ(read("observability/research.json"), R"({"commentary":[],"findings":[]})");
  EXPECT_EQ(read("observability/runs.json"), "[]");
  EXPECT_EQ(read("observability/job_metrics.json"), "{}");
}

TEST_F(StateBase, OneFailingKeyDoesNotStopTheFlush) {
  LogCapture logs;
  auto s = boot();
  store->fail_put.insert("auth/api-keys.json");
  store->fail_put.insert(std::string(kMembershipKey));
  EXPECT_TRUE(rt.run(s->flush_durable_state()));
  EXPECT_EQ(logs.count("api-key table flush failed"), 1u);
  EXPECT_EQ(logs.count("membership flush failed"), 1u);
  EXPECT_TRUE(std::filesystem::exists(file("auth/app-links.json")));
  EXPECT_TRUE(std::filesystem::exists(file("published/models.json")));
}

TEST_F(StateBase, AtomicDecisionFailureEndsThePassAndKeepsTheLog) {
  LogCapture logs;
  auto s = boot();
  auto parts = std::make_shared<FakeParts>();
  parts->atomic_ok = false;
  s->set_durable_parts(parts);
  ASSERT_TRUE(rt.run(s->wal_phase->wal()->append(WalTokenCredit{kEscrow, kNodeA, 7})));
  EXPECT_FALSE(rt.run(s->flush_durable_state()));
  EXPECT_EQ(logs.count("atomic decision snapshot failed; WAL retained by next failed-safe append"),
            1u);
  EXPECT_EQ(billing->saves.load(), 0);
  EXPECT_EQ(parts->calls, std::vector<std::string>{"atomic"});
  EXPECT_FALSE(std::filesystem::exists(file("auth/api-keys.json")));
  EXPECT_EQ(rt.run(s->wal_phase->wal()->read())->size(), 1u);
  EXPECT_EQ(s->wal_phase->in_flight(), 0u);
}

TEST_F(StateBase, FlushRunsEveryPartInOrder) {
  auto s = boot();
  auto parts = std::make_shared<FakeParts>();
  s->set_durable_parts(parts);
  s->resume_record_state = 2;
  EXPECT_TRUE(rt.run(s->flush_durable_state()));
  const std::vector<std::string> want = {"atomic",      "deployments",        "run_registry",
                                         "job_resume",  "contribution",       "batches",
                                         "apple_metal", "serving_calibration"};
  EXPECT_EQ(parts->calls, want);
  EXPECT_EQ(read("atomic/decisions.json"), "{}");
}

TEST_F(StateBase, TickRetriesTheRunRegistryForAWaitingPlacement) {
  auto s = boot();
  auto parts = std::make_shared<FakeParts>();
  s->set_durable_parts(parts);
  parts->unread.deployments = true;
  parts->run_registry_failures = 1;
  s->placement_wait = 1;
  rt.run(s->snapshot_tick());
  // The deployments re-read failed: no reconcile; the flush's registry write
  // failed, the tick wrote it again and retried the placement.
  EXPECT_EQ(std::count(parts->calls.begin(), parts->calls.end(), "reconcile_deployments"), 0);
  EXPECT_EQ(std::count(parts->calls.begin(), parts->calls.end(), "run_registry"), 2);
  EXPECT_EQ(parts->calls.back(), "reconcile_runs");
  EXPECT_EQ(s->placement_wait.load(), 0);
}

TEST_F(StateBase, RepairedMembershipIsReadAndWrittenByTheSameTick) {
  write(kMembershipKey, "[" + known(kNodeA, std::nullopt).record_json + "]");
  store->fail_get.insert(std::string(kMembershipKey));
  auto s = boot();
  ASSERT_TRUE(s->membership_read.unreadable());
  rt.run(remember(s, known(kNodeB, std::nullopt)));
  rt.run(s->snapshot_tick());
  EXPECT_EQ(read(kMembershipKey).find(kNodeB.to_string()), std::string::npos);
  store->fail_get.clear();
  rt.run(s->snapshot_tick());
  EXPECT_FALSE(s->membership_read.unreadable());
  const std::string after = read(kMembershipKey);
  EXPECT_NE(after.find(kNodeA.to_string()), std::string::npos);
  EXPECT_NE(after.find(kNodeB.to_string()), std::string::npos);
}

TEST_F(StateBase, MembershipOfARevokedNodeIsNotMergedOnALaterRead) {
  write(kMembershipKey, "[" + known(kNodeA, "mallory.vyre").record_json + "," +
                            known(kNodeB, std::nullopt).record_json + "]");
  write(kRevocationsKey, R"({"operators":["mallory.vyre"],"nodes":[]})");
  auto s = boot();
  // Merged before the deny-list loaded, then evicted by it.
  auto nodes = rt.run(members(s));
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].node_id, kNodeB);
  rt.run(install(s));
  rt.run(s->load_membership());
  nodes = rt.run(members(s));
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].node_id, kNodeB);
}

TEST_F(StateBase, PublishedRegistryRereadIsThrottledAndRecovers) {
  LogCapture logs;
  write(kPublishedModelsKey, "[]");
  store->fail_get.insert(std::string(kPublishedModelsKey));
  uint64_t now = 1000;
  auto s = boot();
  s->set_clock([&now] { return now; });
  const std::string warn = "the published-model registry still cannot be read";
  const std::string dbg = "published-model registry still cannot be read; error=";
  rt.run(s->flush_durable_state());
  EXPECT_EQ(s->published_last_warned.load(), 1000u);
  EXPECT_EQ(logs.count(warn), 0u);
  now = 1599;
  rt.run(s->flush_durable_state());
  EXPECT_EQ(logs.count(warn), 0u);
  EXPECT_EQ(logs.count(dbg), 2u);
  now = 1600;
  rt.run(s->flush_durable_state());
  EXPECT_EQ(logs.count(warn), 1u);
  EXPECT_NE(logs.text().find("cause=store backend error"), std::string::npos);
  EXPECT_EQ(s->published_last_warned.load(), 1600u);
  EXPECT_EQ(read(kPublishedModelsKey), "[]");
  store->fail_get.clear();
  ASSERT_TRUE(s->published.unreadable());
  EXPECT_FALSE(s->published.publish(model("m2")));
  rt.run(s->flush_durable_state());
  EXPECT_EQ(logs.count("published-model registry readable again — publishes resume"), 1u);
  EXPECT_TRUE(s->published.publish(model("m2")));
  rt.run(s->flush_durable_state());
  EXPECT_NE(read(kPublishedModelsKey).find("m2"), std::string::npos);
}

std::string policy_json(uint32_t version, const char* profile, const char* trust, bool api_key,
                        bool unstaked, bool owner_deploys) {
  return fmt::format(
      R"({{"version":{},"launch_profile":"{}","min_trust":"{}","require_api_key":{},"allow_unstaked":{},"auto_register_devices":true,"owner_deploys":{}}})",
      version, profile, trust, api_key, unstaked, owner_deploys);
}

TEST_F(StateBase, StoredPolicyEqualToTheLaunchFlagsChangesNothing) {
  LogCapture logs;
  write(kRuntimePolicyKey, policy_json(0, "standard", "none", false, false, true));
  auto s = boot();
  EXPECT_EQ(s->runtime_policy(), launch_policy(s->config));
  EXPECT_EQ(logs.count("runtime-policy"), 0u);
  EXPECT_EQ(logs.count("restored an admin runtime-policy override"), 0u);
}

TEST_F(StateBase, StoredPolicyVersionContinues) {
  LogCapture logs;
  write(kRuntimePolicyKey, policy_json(3, "standard", "none", false, false, true));
  auto s = boot();
  EXPECT_EQ(s->runtime_policy().version, 3u);
  EXPECT_EQ(logs.count("restored an admin runtime-policy override"), 1u);
}

TEST_F(StateBase, StoredPolicyAskingForMoreIsClamped) {
  LogCapture logs;
  write(kRuntimePolicyKey, policy_json(2, "standard", "none", false, true, false));
  auto s = boot([](CoordinatorConfig& c) {
    c.genesis_points_only = true;
    c.min_trust = protocol::TrustLevel::kAttestedBuild;
    c.require_api_key = true;
  });
  const RuntimePolicy live = s->runtime_policy();
  EXPECT_EQ(live.launch_profile, LaunchProfile::kGenesisPointsOnly);
  EXPECT_EQ(live.min_trust, protocol::TrustLevel::kAttestedBuild);
  EXPECT_TRUE(live.require_api_key);
  EXPECT_FALSE(live.allow_unstaked);
  EXPECT_FALSE(live.owner_deploys);  // a tightening is restored
  EXPECT_EQ(live.version, 2u);
  EXPECT_EQ(logs.count("dropped=launch_profile,min_trust,require_api_key,allow_unstaked "
                       "profile_launched=genesis-points-only profile_stored=standard"),
            1u)
      << logs.text();
}

TEST_F(StateBase, StoredApiKeyRequirementUnderALocalToken) {
  LogCapture logs;
  write(kRuntimePolicyKey, policy_json(1, "standard", "none", true, false, false));
  auto s = boot([](CoordinatorConfig& c) { c.local_http_token = SecretText("tok"); });
  EXPECT_FALSE(s->runtime_policy().require_api_key);
  EXPECT_FALSE(s->runtime_policy().owner_deploys);
  EXPECT_EQ(logs.count("require_api_key was NOT restored"), 1u);
}

TEST_F(StateBase, CorruptPolicyNamesTheParseClass) {
  LogCapture logs;
  std::string eighth = policy_json(1, "standard", "none", false, false, true);
  eighth.insert(1, R"("eighth":1,)");
  write(kRuntimePolicyKey, eighth);
  auto s = boot();
  EXPECT_FALSE(s->policy_read.load());
  EXPECT_EQ(logs.count("error_kind=Data"), 1u);
  EXPECT_FALSE(rt.run(s->save_runtime_policy()));
  EXPECT_EQ(logs.count("policy change applied IN MEMORY ONLY"), 1u);
  EXPECT_EQ(read(kRuntimePolicyKey), eighth);
}

TEST_F(StateBase, RevocationWhileTheDenyListIsUnreadable) {
  LogCapture logs;
  write(kRevocationsKey, R"({"operators":["x"],"nodes":[]})");
  store->fail_get.insert(std::string(kRevocationsKey));
  auto s = boot();
  rt.run(revoke(s, kNodeA));
  EXPECT_EQ(logs.count("revocation applied IN MEMORY ONLY"), 1u);
  EXPECT_EQ(read(kRevocationsKey), R"({"operators":["x"],"nodes":[]})");
  // Admission cannot tell who was revoked: it refuses while this holds.
  EXPECT_TRUE(s->deny_list_unknown());
}

TEST_F(StateBase, ConsumedNonceRestore) {
  LogCapture logs;
  const uint64_t now = 2000;
  auto key = [](uint64_t issued, size_t tail) {
    return fmt::format("auth/consumed-nonces/{:016x}{}", issued, std::string(tail, 'c'));
  };
  write(key(now - 330, 48), "");  // inside the window
  write(key(now - 331, 48), "");  // expired
  write(key(now, 46), "");        // 31 bytes: deleted, not counted
  clock = [now] { return now; };
  auto s = boot();
  EXPECT_NE(logs.text().find("restored consumed-nonce set; loaded=1 evicted=1"), std::string::npos)
      << logs.text();
  EXPECT_TRUE(std::filesystem::exists(file(key(now - 330, 48))));
  EXPECT_FALSE(std::filesystem::exists(file(key(now - 331, 48))));
  EXPECT_FALSE(std::filesystem::exists(file(key(now, 46))));
  EXPECT_TRUE(s->nonce_acceptable(now - 5));
}

TEST_F(StateBase, FailedNonceListingRefusesEarlierNonces) {
  LogCapture logs;
  store->fail_list.insert(std::string(kConsumedNoncePrefix));
  auto s = boot();
  EXPECT_EQ(logs.count("consumed-nonce restore failed; starting empty"), 1u);
  const uint64_t boot_secs = s->nonces_unknown_until.load();
  ASSERT_GT(boot_secs, 0u);
  EXPECT_FALSE(s->nonce_acceptable(boot_secs - 10));
  EXPECT_FALSE(s->nonce_acceptable(boot_secs));
  EXPECT_TRUE(s->nonce_acceptable(boot_secs + 1));
}

TEST_F(StateBase, RebuildEscrowsFollowsTheLiveKeys) {
  auto s = boot();
  const auto other = *protocol::JobId::parse("99999999-2222-4333-8444-555555555555");
  rt.run(s->api_keys->mutate([&](ApiKeyTable& t) {
    t["1"] = key_record("alice.vyre", kEscrow);
    t["2"] = key_record("alice.vyre", std::nullopt);
    t["3"] = key_record("bob.vyre", kEscrow);
    t["4"] = key_record("bob.vyre", other);
  }));
  rt.run(s->rebuild_escrows("alice.vyre"));
  EXPECT_EQ(billing->rebound.at("alice.vyre"), std::vector{kEscrow});
  rt.run(s->rebuild_escrows("carol.vyre"));
  EXPECT_TRUE(billing->rebound.at("carol.vyre").empty());
  rt.run(s->api_keys->mutate([](ApiKeyTable& t) { t["1"].revoked_at = 5; }));
  rt.run(s->rebuild_escrows("alice.vyre"));
  EXPECT_TRUE(billing->rebound.at("alice.vyre").empty());
}

TEST_F(StateBase, NoStateBaseTouchesNoStore) {
  ConstructInputs in;
  in.blocking = rt.blocking();
  in.env = no_env;
  auto built = CoordinatorState::new_with_import(CoordinatorConfig{}, std::move(in));
  ASSERT_TRUE(built.has_value());
  auto s = CoordinatorState::with_serving_source(std::move(*built), nullptr);
  rt.run(s->load_durable_tables());
  rt.run(s->load_membership());
  EXPECT_TRUE(rt.run(s->api_keys->mutate([](ApiKeyTable& t) { t["x"] = {}; })));
  EXPECT_TRUE(rt.run(s->flush_durable_state()));
  EXPECT_FALSE(rt.run(s->save_runtime_policy()));
  EXPECT_EQ(store->puts.load(), 0u);
}

asio::awaitable<void> add_run(std::shared_ptr<CoordinatorState> s, protocol::JobId id) {
  auto g = co_await s->inner.lock();
  RosterSummary r;
  r.job_id = id.to_string();
  r.kind = "train";
  r.state = "running";
  g->runs.rows[r.job_id] = r;
  g->runs.metrics[id]["loss"] = {{1, 0.5f, 1.0}};
}

asio::awaitable<size_t> roster_size(std::shared_ptr<CoordinatorState> s) {
  auto g = co_await s->inner.lock();
  co_return g->runs.rows.size() + g->runs.metrics.size();
}

TEST_F(StateBase, RunHistorySurvivesARestart) {
  {
    auto s = boot();
    rt.run(add_run(s, kEscrow));
    EXPECT_TRUE(rt.run(s->flush_durable_state()));
  }
  auto s = boot();
  EXPECT_EQ(rt.run(roster_size(s)), 2u);
  EXPECT_NE(read(kRunsKey).find(kEscrow.to_string()), std::string::npos);
}

TEST_F(StateBase, AnUnreadableRosterIsSkippedAndTheSeriesStillWritten) {
  LogCapture logs;
  write(kRunsKey, "[]");
  store->fail_get.insert(std::string(kRunsKey));
  auto s = boot();
  ASSERT_TRUE(s->roster_read.unreadable());
  rt.run(add_run(s, kEscrow));
  EXPECT_TRUE(rt.run(s->save_runs()));
  EXPECT_EQ(logs.count("not written: it could not be read; uri=observability/runs.json"), 1u);
  EXPECT_EQ(read(kRunsKey), "[]");
  EXPECT_NE(read(kJobMetricsKey).find(kEscrow.to_string()), std::string::npos);
  // The tick reads only the unreadable file again, and merges under memory.
  store->fail_get.clear();
  rt.run(s->snapshot_tick());
  EXPECT_FALSE(s->roster_read.unreadable());
  EXPECT_NE(read(kRunsKey).find(kEscrow.to_string()), std::string::npos);
}

TEST_F(StateBase, AFailedRosterPutEndsTheSave) {
  auto s = boot();
  rt.run(add_run(s, kEscrow));
  store->fail_put.insert(std::string(kRunsKey));
  EXPECT_FALSE(rt.run(s->save_runs()));
  EXPECT_FALSE(std::filesystem::exists(file(kJobMetricsKey)));
}

TEST_F(StateBase, AMalformedRosterIsSetAside) {
  write(kRunsKey, R"([{"job_id":"x"}])");
  auto s = boot();
  EXPECT_FALSE(s->roster_read.unreadable());
  EXPECT_TRUE(has_set_aside(kRunsKey));
}

const protocol::JobId kResumeJob = *protocol::JobId::parse("33333333-2222-4333-8444-555555555555");

DrivenResumeEntry resume_entry(protocol::JobId job, std::optional<uint64_t> suspended) {
  DrivenResumeEntry e;
  e.resume.job_id = job;
  e.resume.epoch = 4;
  e.resume.epoch_high_water = 9;
  e.resume.last_checkpoint_step = 20;
  e.suspended_at = suspended;
  return e;
}

asio::awaitable<std::map<protocol::JobId, DrivenResumeEntry>> pending_of(
    std::shared_ptr<CoordinatorState> s) {
  auto g = co_await s->pending_resumes_mu.lock();
  co_return s->pending_resumes;
}

asio::awaitable<void> put_pending(std::shared_ptr<CoordinatorState> s, DrivenResumeEntry e) {
  auto g = co_await s->pending_resumes_mu.lock();
  s->pending_resumes.insert_or_assign(e.resume.job_id, std::move(e));
}

TEST_F(StateBase, ResumeRecordLoadStampsSuspensionAndWritesOverlay) {
  clock = [] { return uint64_t{777}; };
  write("jobs/driven-resume.json",
        DrivenResumeEntry::record_json({{kResumeJob, resume_entry(kResumeJob, std::nullopt)},
                                        {kEscrow, resume_entry(kEscrow, 5)}}));
  auto s = boot();
  ASSERT_TRUE(rt.run(s->load_job_resume()));
  auto pending = rt.run(pending_of(s));
  EXPECT_EQ(pending.at(kResumeJob).suspended_at, 777u);
  EXPECT_EQ(pending.at(kEscrow).suspended_at, 5u);
  // The writer overlays its entries on the pending resumes.
  DrivenResumeEntry::Map overlay{{kEscrow, resume_entry(kEscrow, std::nullopt)}};
  overlay.at(kEscrow).resume.epoch_high_water = 12;
  auto written =
      rt.run([&]() -> asio::awaitable<
                       std::expected<std::map<protocol::JobId, uint64_t>, store::StoreError>> {
        auto g = co_await s->resume_snapshots_mu.lock();
        co_return co_await s->write_resume_record(overlay);
      }());
  ASSERT_TRUE(written);
  EXPECT_EQ(written->at(kEscrow), 12u);
  EXPECT_EQ(written->at(kResumeJob), 9u);
  // Retiring a job removes it from memory and from the record.
  ASSERT_TRUE(rt.run(s->retire_resume_snapshot(kResumeJob)));
  EXPECT_EQ(read("jobs/driven-resume.json").find(kResumeJob.to_string()), std::string::npos);
}

TEST_F(StateBase, AnUnreadableResumeRecordIsNeverWrittenAndIsReadAgain) {
  LogCapture logs;
  uint64_t now = 1000;
  clock = [&now] { return now; };
  const std::string original =
      DrivenResumeEntry::record_json({{kResumeJob, resume_entry(kResumeJob, 3)}});
  write("jobs/driven-resume.json", original);
  store->fail_get.insert("jobs/driven-resume.json");
  auto s = boot();
  EXPECT_FALSE(rt.run(s->load_job_resume()));
  EXPECT_EQ(s->resume_record_state.load(), CoordinatorState::kResumeUnreadable);
  EXPECT_EQ(s->resume_record_unreadable_events.load(), 1u);
  EXPECT_FALSE(rt.run(s->retire_resume_snapshot(kEscrow)));
  // Re-reads: DEBUG first, the full warning again only after 600 s.
  rt.run(s->flush_durable_state());
  EXPECT_EQ(s->resume_record_last_warned.load(), 1000u);
  now = 1599;
  rt.run(s->flush_durable_state());
  EXPECT_EQ(logs.count("the resume record still cannot be read"), 0u);
  now = 1600;
  rt.run(s->flush_durable_state());
  EXPECT_EQ(logs.count("the resume record still cannot be read"), 1u);
  EXPECT_EQ(s->resume_record_unreadable_events.load(), 1u);
  EXPECT_EQ(read("jobs/driven-resume.json"), original);
  // Repaired: memory wins, and a pending resume missing from the file is written.
  rt.run(put_pending(s, resume_entry(kEscrow, 8)));
  store->fail_get.clear();
  rt.run(s->flush_durable_state());
  EXPECT_EQ(s->resume_record_state.load(), CoordinatorState::kResumeReadable);
  EXPECT_EQ(logs.count("resume record readable again — it is written"), 1u);
  auto pending = rt.run(pending_of(s));
  EXPECT_TRUE(pending.contains(kResumeJob));
  EXPECT_TRUE(pending.contains(kEscrow));
  EXPECT_NE(read("jobs/driven-resume.json").find(kEscrow.to_string()), std::string::npos);
}

RosterSummary roster_row(protocol::JobId id, std::string kind, std::string state, uint64_t done,
                         uint64_t total) {
  RosterSummary r;
  r.job_id = id.to_string();
  r.kind = std::move(kind);
  r.state = std::move(state);
  r.steps_completed = done;
  r.total_steps = total;
  return r;
}

asio::awaitable<void> put_rows(std::shared_ptr<CoordinatorState> s,
                               std::vector<RosterSummary> rows) {
  auto g = co_await s->inner.lock();
  for (auto& r : rows) g->runs.rows[r.job_id] = r;
}

asio::awaitable<std::map<std::string, RosterSummary>> rows_of(std::shared_ptr<CoordinatorState> s) {
  auto g = co_await s->inner.lock();
  co_return g->runs.rows;
}

protocol::JobId job_n(int n) {
  return *protocol::JobId::parse(fmt::format("{:08x}-0000-4000-8000-000000000000", n));
}

TEST_F(StateBase, BootReconcileEndsOrphanedTrainingRows) {
  LogCapture logs;
  auto s = boot();
  auto parts = std::make_shared<FakeParts>();
  parts->unfinished = {job_n(5)};
  s->set_durable_parts(parts);
  rt.run(put_rows(s, {roster_row(job_n(1), "train", "running", 10, 10),
                      roster_row(job_n(2), "train", "running", 3, 10),
                      roster_row(job_n(3), "train", "running", 0, 0),
                      roster_row(job_n(4), "infer", "running", 0, 0),
                      roster_row(job_n(5), "train", "running", 1, 10)}));
  auto report = rt.run(s->reconcile_persisted_jobs_at_boot());
  auto rows = rt.run(rows_of(s));
  EXPECT_EQ(rows.at(job_n(1).to_string()).state, "completed");
  EXPECT_EQ(rows.at(job_n(2).to_string()).state, "interrupted");
  EXPECT_EQ(rows.at(job_n(3).to_string()).state, "interrupted");
  EXPECT_EQ(rows.at(job_n(4).to_string()).state, "running");
  EXPECT_EQ(rows.at(job_n(5).to_string()).state, "running");
  EXPECT_EQ(report.completed, 1u);
  EXPECT_EQ(report.interrupted, 2u);
  EXPECT_NE(read(kRunsKey).find("interrupted"), std::string::npos);
  EXPECT_EQ(logs.count("boot reconcile: persisted job states vs checkpoint store"), 1u);
}

TEST_F(StateBase, BootReconcileHoldsWhileTheResumeRecordIsUnreadable) {
  LogCapture logs;
  write("jobs/driven-resume.json", "{}");
  store->fail_get.insert("jobs/driven-resume.json");
  auto s = boot();
  EXPECT_FALSE(rt.run(s->load_job_resume()));
  rt.run(put_rows(s, {roster_row(job_n(2), "train", "running", 3, 10)}));
  rt.run(s->reconcile_persisted_jobs_at_boot());
  EXPECT_EQ(rt.run(rows_of(s)).at(job_n(2).to_string()).state, "running");
  EXPECT_EQ(logs.count("no training run is ended until it is"), 1u);
  EXPECT_EQ(logs.count("boot reconcile: persisted job states vs checkpoint store"), 1u);
  EXPECT_FALSE(std::filesystem::exists(file(kRunsKey)));  // nothing changed: no save
}

TEST_F(StateBase, PendingResumesOfEndedRunsOrMissingShardsAreDropped) {
  LogCapture logs;
  const auto ckpt = dir.path() / "ckpt";
  std::filesystem::create_directories(ckpt);
  const auto ended = job_n(7), lost = job_n(8), whole = job_n(9);
  DrivenResumeEntry::Map record;
  for (auto job : {ended, lost, whole}) {
    DrivenResumeEntry e;
    e.resume.job_id = job;
    e.resume.epoch = 1;
    e.resume.num_stages = 1;
    e.resume.num_replicas = 1;
    e.resume.last_checkpoint_step = job == lost ? 4 : 0;
    record.emplace(job, e);
  }
  write("jobs/driven-resume.json", DrivenResumeEntry::record_json(record));
  auto s = boot([&](CoordinatorConfig& c) { c.checkpoint_store_base = ckpt.string(); });
  ASSERT_TRUE(rt.run(s->load_job_resume()));
  rt.run(put_rows(s, {roster_row(ended, "train", "completed", 1, 1),
                      roster_row(lost, "train", "running", 4, 10)}));
  auto report = rt.run(s->reconcile_persisted_jobs_at_boot());
  EXPECT_EQ(report.failed_missing_shards, 1u);
  EXPECT_TRUE(report.resume_dropped);
  auto rows = rt.run(rows_of(s));
  EXPECT_EQ(rows.at(lost.to_string()).state, "failed");
  EXPECT_EQ(rows.at(lost.to_string()).failure, JobFailure::kCheckpointMissing);
  auto pending = rt.run(pending_of(s));
  EXPECT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending.contains(whole));
  EXPECT_EQ(logs.count("resume snapshot names a terminal run — not resuming"), 1u);
  const std::string stored = read("jobs/driven-resume.json");
  EXPECT_EQ(stored.find(lost.to_string()), std::string::npos);
  EXPECT_NE(stored.find(whole.to_string()), std::string::npos);
}

}  // namespace
}  // namespace quorvane::coordinator

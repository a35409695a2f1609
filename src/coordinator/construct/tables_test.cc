#include <gtest/gtest.h>

#include "coordinator/construct/access_tables.h"
#include "coordinator/construct/published_models.h"
#include "coordinator/construct/research_state.h"
#include "coordinator/construct/runtime_policy.h"
#include "coordinator/persist/test_support.h"
#include "wire/wire.h"

namespace quorvane::coordinator {
namespace {

using testing::LogCapture;

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(ApiKeyTable, AbsentOptionalValuesAreNull) {
  const std::string full =
      R"({"h":{"account":"a","kind":"test","prefix":"sk-test-0123456","created_at":5,"expires_at":null,"last_used":null,"escrow_job":null,"revoked_at":null}})";
  const std::string short_form =
      R"({"h":{"account":"a","kind":"test","prefix":"sk-test-0123456","created_at":5}})";
  auto a = wire::from_json<ApiKeyTable>(full);
  auto b = wire::from_json<ApiKeyTable>(short_form);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(wire::to_json(*b), full);
  EXPECT_FALSE(wire::from_json<ApiKeyTable>(R"({"h":{"account":"a","kind":"live","prefix":"p"}})"));
}

TEST(ApiKeyTable, EscrowsOfAnAccount) {
  const auto j1 = *protocol::JobId::parse("11111111-1111-4111-8111-111111111111");
  const auto j2 = *protocol::JobId::parse("22222222-2222-4222-8222-222222222222");
  ApiKeyTable t;
  t["1"] = {"alice", ApiKeyKind::kLive, "p", 1, {}, {}, j1, {}};
  t["2"] = {"alice", ApiKeyKind::kLive, "p", 1, {}, {}, j2, 9};   // revoked
  t["3"] = {"alice", ApiKeyKind::kLive, "p", 1, {}, {}, {}, {}};  // no escrow
  t["4"] = {"bob", ApiKeyKind::kLive, "p", 1, {}, {}, j1, {}};    // another account
  EXPECT_EQ(escrows_of(t, "alice"), std::vector{j1});
  EXPECT_TRUE(escrows_of(t, "carol").empty());
  EXPECT_EQ(escrow_bindings(t).size(), 2u);
}

TEST(LinkTable, SchemaAndUnknownKeys) {
  const std::string rec =
      R"({"link_id":[1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"principal":"p","app_account":"a","app_public_key":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"approved_by":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"created_at":7,"expires_at":9,"spend_cap_micro_usd":-1})";
  auto ok = parse_link_table(R"({"links":{"01000000000000000000000000000000":)" + rec + "}}");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->schema, 0u);
  EXPECT_FALSE(ok->links.begin()->second.last_used.has_value());
  // Written back without `last_used`.
  EXPECT_EQ(wire::to_json(ok->links.begin()->second), rec);
  auto schema1 = parse_link_table(R"({"schema":1,"links":{}})");
  ASSERT_FALSE(schema1);
  EXPECT_NE(schema1.error().message().find("schema 1: this build reads schema 0 only"),
            std::string::npos);
  std::string with_note = rec;
  with_note.insert(1, R"("note":"x",)");
  EXPECT_FALSE(parse_link_table(R"({"links":{"01":)" + with_note + "}}"));
  EXPECT_FALSE(parse_link_table(R"({"schema":0,"links":{},"extra":1})"));
}

TEST(LinkTable, LiveApprovalsIncludeLinksExpiringNow) {
  LinkTable t;
  LinkRecord l;
  l.link_id[15] = 0xab;
  l.created_at = 42;
  l.expires_at = 100;
  t.links["x"] = l;
  EXPECT_EQ(live_approvals(t, 100), std::set<std::string>{"000000000000000000000000000000ab.42"});
  EXPECT_TRUE(live_approvals(t, 101).empty());
}

TEST(ConsumedNonces, KeyVerdicts) {
  using K = NonceKeyVerdict::Kind;
  const std::string t = "00000000000003e8";  // issued at 1000
  const std::string key = "auth/consumed-nonces/" + t + std::string(48, 'a');
  EXPECT_EQ(judge_nonce_key(key, 1330, 330).kind, K::kKeep);
  EXPECT_EQ(judge_nonce_key(key, 1330, 330).issued, 1000u);
  EXPECT_EQ(judge_nonce_key(key, 1331, 330).kind, K::kExpired);
  EXPECT_EQ(judge_nonce_key("auth/consumed-nonces/" + std::string(62, 'a'), 0, 330).kind,
            K::kMalformed);
  EXPECT_EQ(judge_nonce_key("auth/consumed-nonces/" + std::string(63, 'a') + "g", 0, 330).kind,
            K::kMalformed);
  EXPECT_EQ(judge_nonce_key("auth/other/" + std::string(64, 'a'), 0, 330).kind, K::kForeign);
  EXPECT_EQ(judge_nonce_key("auth/consumed", 0, 330).kind, K::kForeign);
  // A keep window that overflows saturates.
  EXPECT_EQ(judge_nonce_key("auth/consumed-nonces/ffffffffffffffff" + std::string(48, '0'),
                            UINT64_MAX, 330)
                .kind,
            K::kKeep);
}

PublishedModel priced(std::string id, int64_t in, int64_t cached, int64_t out) {
  PublishedModel m;
  m.model_id = std::move(id);
  m.price = {in, cached, out};
  return m;
}

TEST(PublishedModels, RestoreDropsOutOfRangePrices) {
  LogCapture logs;
  ModelRegistry r;
  r.restore({priced("ok", 100000000, 100000000, 100000000), priced("out", 1, 1, 100000001),
             priced("neg", -1, 1, 200000000), priced("ok", 1, 2, 3)});
  auto all = r.list_all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].price.input_per_mtok, 1);  // the later duplicate wins
  EXPECT_EQ(logs.count("model_id=out field=output_per_mtok"), 1u);
  EXPECT_EQ(logs.count("model_id=neg field=input_per_mtok"), 1u);
}

TEST(PublishedModels, FileForm) {
  const std::string entry =
      R"({"model_id":"m","name":"n","owner":"o","owner_proven":true,"reference_uri":"u","content_hash":"h","visibility":"private","price":{"input_per_mtok":1,"cached_input_per_mtok":2,"output_per_mtok":3},"version":4,"ingested_shards":[{"stage":0,"replica":1,"sealed_sha256":"s"}]})";
  auto parsed = wire::from_json<std::vector<PublishedModel>>("[" + entry + "]");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE((*parsed)[0].local_ref.has_value());
  const std::string text(reinterpret_cast<const char*>(ModelRegistry::file_bytes(*parsed).data()),
                         ModelRegistry::file_bytes(*parsed).size());
  EXPECT_NE(text.find("\"local_ref\": null"), std::string::npos);
  EXPECT_NE(text.find("\n  {\n    \"model_id\""), std::string::npos);
  std::string no_shards = entry;
  no_shards.erase(no_shards.find(",\"ingested_shards\""));
  EXPECT_FALSE(wire::from_json<std::vector<PublishedModel>>("[" + no_shards + "}]"));
  EXPECT_FALSE(wire::from_json<std::vector<PublishedModel>>(
      R"([{"model_id":"m","visibility":"unlisted"}])"));
}

TEST(RuntimePolicy, StoredFormIsStrict) {
  const RuntimePolicy p;
  const std::string text = runtime_policy_json(p);
  EXPECT_NE(text.find("\n  \"version\": 0"), std::string::npos);
  auto back = parse_runtime_policy(bytes(text));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, p);
  EXPECT_TRUE(
      parse_runtime_policy(bytes(R"([0,"genesis-points-only","hardware",false,false,true,true])")));
  std::string eighth = text;
  eighth.insert(1, "\"extra\": 1,");
  auto e = parse_runtime_policy(bytes(eighth));
  ASSERT_FALSE(e);
  EXPECT_EQ(ParseFailure::of(e.error()).reason, UnparsableReason::kData);
  EXPECT_FALSE(parse_runtime_policy(bytes(R"({"version":0})")));
}

RuntimePolicy launch_with(bool gpo, protocol::TrustLevel floor, bool api_key, bool unstaked) {
  RuntimePolicy p;
  p.launch_profile = gpo ? LaunchProfile::kGenesisPointsOnly : LaunchProfile::kStandard;
  p.min_trust = floor;
  p.require_api_key = api_key;
  p.allow_unstaked = unstaked;
  return p;
}

TEST(RuntimePolicy, ClampKeepsTheLaunchFlagsAsCeiling) {
  using T = protocol::TrustLevel;
  // Profile and floor, in that order.
  RuntimePolicy stored = launch_with(false, T::kNone, false, false);
  auto c = clamp_to_launch(stored, launch_with(true, T::kAttestedBuild, false, false), false);
  EXPECT_EQ(c.dropped, (std::vector<std::string>{"launch_profile", "min_trust"}));
  EXPECT_FALSE(c.patch.launch_profile.has_value());
  EXPECT_FALSE(c.patch.min_trust.has_value());
  EXPECT_EQ(c.patch.owner_deploys, true);
  // A stored API-key requirement under a local serve token is restored as off.
  stored = launch_with(false, T::kNone, true, false);
  c = clamp_to_launch(stored, launch_with(false, T::kNone, false, false), true);
  EXPECT_TRUE(c.api_key_dropped);
  EXPECT_EQ(c.patch.require_api_key, false);
  EXPECT_TRUE(c.dropped.empty());
  // Never loosened: the command line's API-key requirement and stake rule.
  stored = launch_with(false, T::kNone, false, true);
  c = clamp_to_launch(stored, launch_with(false, T::kNone, true, false), false);
  EXPECT_EQ(c.dropped, (std::vector<std::string>{"require_api_key", "allow_unstaked"}));
  EXPECT_FALSE(c.patch.require_api_key.has_value());
  EXPECT_FALSE(c.patch.allow_unstaked.has_value());
  // Tightening is restored.
  stored = launch_with(false, T::kHardware, true, false);
  c = clamp_to_launch(stored, launch_with(false, T::kNone, false, true), false);
  EXPECT_TRUE(c.dropped.empty());
  EXPECT_EQ(c.patch.require_api_key, true);
  EXPECT_EQ(c.patch.allow_unstaked, false);
  EXPECT_EQ(c.patch.min_trust, T::kHardware);
}

TEST(RuntimePolicy, SetPolicyRefusesTheWholePatch) {
  PolicyContext ctx;
  RuntimePolicy live;
  PolicyPatch patch;
  patch.allow_unstaked = true;
  patch.owner_deploys = false;
  auto r = set_policy(live, patch, ctx, "t", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PolicyRefusal::Kind::kUnstakedWithoutRegistry);
  EXPECT_TRUE(live.owner_deploys);
  EXPECT_FALSE(set_policy(live, PolicyPatch{}, ctx, "t", 3u));
  auto same = set_policy(live, PolicyPatch{}, ctx, "t", 0u);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->version, 0u);  // nothing changed
  PolicyPatch off;
  off.owner_deploys = false;
  EXPECT_EQ(set_policy(live, off, ctx, "t", 0u)->version, 1u);
}

TEST(ResearchState, FileForm) {
  auto empty = wire::from_json<ResearchState>("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(wire::to_json(*empty), R"({"commentary":[],"findings":[]})");
  const std::string finding =
      R"({"id":"f","experiment_id":"e","claim":"c","kind":"k","selection_metric":"m","effect":{"direction":"up","robust_direction":true},"confidence":"high","scope":"s","author_type":"a","author_id":"b"})";
  auto f = wire::from_json<Finding>(finding);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->review_state, ReviewState::kDraft);
  EXPECT_FALSE(f->effect.ci.has_value());
  EXPECT_NE(wire::to_json(*f).find(R"("ci":null)"), std::string::npos);
  std::string pending = finding;
  pending.insert(pending.size() - 1, R"(,"review_state":"pending")");
  EXPECT_FALSE(wire::from_json<Finding>(pending));
  std::string fragile = finding;
  fragile.replace(fragile.find(R"(,"robust_direction":true)"), 24, "");
  EXPECT_FALSE(wire::from_json<Finding>(fragile));
  EXPECT_FALSE(wire::from_json<Commentary>(
      R"({"id":"1","target_kind":"t","target_id":"t","author_type":"a","author_id":"a","created_at":"x"})"));
  auto with_ci =
      wire::from_json<EffectSize>(R"({"direction":"up","ci":[0.5,1.5],"robust_direction":false})");
  ASSERT_TRUE(with_ci.has_value());
  EXPECT_EQ(with_ci->ci, std::pair(0.5, 1.5));
}

}  // namespace
}  // namespace quorvane::coordinator

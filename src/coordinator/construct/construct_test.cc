#include <gtest/gtest.h>

#include <fstream>

#include "coordinator/construct/coordinator_state.h"
#include "coordinator/construct/test_fakes.h"
#include "coordinator/persist/test_support.h"

namespace quorvane::coordinator {
namespace {

using testing::FaultyStore;
using testing::Runtime;
using testing::TempDir;

std::optional<std::string> no_env(std::string_view) { return std::nullopt; }

ConstructInputs quiet_inputs(Runtime& rt) {
  ConstructInputs in;
  in.blocking = rt.blocking();
  in.env = no_env;
  return in;
}

struct RefusalCase {
  const char* name;
  std::function<void(CoordinatorConfig&, ConstructSettings&)> set;
  std::string message;  // empty: construction passes
};

TEST(Construct, RefusalTexts) {
  Runtime rt;
  const std::vector<RefusalCase> cases = {
      {"sparta unset skips the check", [](auto& c, auto&) { c.sparta_block_window = 4000000000u; },
       ""},
      {"sparta 5 * 2 against 10",
       [](auto& c, auto&) {
         c.sparta_block_window = 5;
         c.sparta_sync_interval = 10;
       },
       "SPARTA join-blocking-window invariant violated: block_window (5) * 2 must be strictly "
       "less than sparta_sync_interval (10) — otherwise the ±block_window windows around adjacent "
       "averaging rounds overlap and a joining peer can never read a clean pre/post-round model "
       "(the window never clears) (#182)"},
      {"sparta 5 * 2 against 11",
       [](auto& c, auto&) {
         c.sparta_block_window = 5;
         c.sparta_sync_interval = 11;
       },
       ""},
      {"reaper", [](auto& c, auto&) { c.reaper.tick = std::chrono::seconds(0); },
       "invalid reaper config (#1315): "},
      {"driven resume ttl", [](auto&, auto& s) { s.driven_resume_ttl_secs = 0; },
       "invalid driven resume TTL (#3405): driven_resume_ttl_secs must be above 0"},
      {"first token base",
       [](auto& c, auto&) { c.serving_timeouts.first_token_base = std::chrono::seconds(0); },
       "invalid serving timeouts (#2803 SM-9): serving timeouts: first_token_base must be greater "
       "than zero"},
      {"cold wait 50", [](auto& c, auto&) { c.adapter_cold_wait_secs = 50; }, ""},
      {"cold wait 51", [](auto& c, auto&) { c.adapter_cold_wait_secs = 51; },
       "invalid cold_wait_secs (#3615): 51 is over 50"},
      {"adapter ttl 999 ms", [](auto&, auto& s) { s.adapter_ttl = std::chrono::milliseconds(999); },
       "invalid adapter_idle (#3615): adapter_idle.ttl is 999 ms, under the floor of 1000 ms"},
      {"adapter ttl 1 s", [](auto&, auto& s) { s.adapter_ttl = std::chrono::milliseconds(1000); },
       ""},
      {"login message case", [](auto& c, auto&) { c.login.statement = "sign in to QuorVane"; },
       "invalid login_auth config (#2809): login_auth.message must be \"Sign in to QuorVane\": "
       "QuorVane clients sign only that sign-in message, so any other one leaves every driven "
       "session anonymous"},
      {"local token with api keys",
       [](auto& c, auto&) {
         c.local_http_token = SecretText("t");
         c.require_api_key = true;
       },
       "invalid HTTP auth config (#2236): local_http_token (QUORVANE_SERVE_LOCAL_TOKEN) cannot be "
       "combined with require_api_key: the token admits every holder without an account, so no "
       "key would be required"},
      {"protocol owner on mainnet without custody",
       [](auto& c, auto&) {
         c.owner_mode = protocol::OwnerMode::kProtocol;
         c.vyre = VyreSettlementCfg{};
         c.vyre->network = "mainnet";
         c.vyre->rpc_url = "https://rpc";
         c.vyre->escrow = "escrow.vyre";
       },
       "owner=protocol on mainnet requires an on-chain custody authorizer and a non-local "
       "(dstack-cdk) custody backend; refusing to boot a coordinator whose threshold release "
       "would fail open"},
      {"nvidia root of 31 bytes",
       [](auto&, auto& s) {
         s.extra_nvidia_roots = {std::vector<uint8_t>(32, 0), std::vector<uint8_t>(31, 0)};
       },
       "extra_nvidia_roots[1] is not a valid ed25519 key: "},
      {"apple root that is not a certificate",
       [](auto& c, auto&) {
         c.apple_roots = {{0x30, 0x00}};
       },
       "extra_apple_roots[0] is not a valid P-256 CA cert: "},
      {"signer without chain client",
       [](auto& c, auto&) {
         c.vyre = VyreSettlementCfg{};
         c.vyre->network = "testnet";
         c.vyre->rpc_url = "https://rpc";
         c.vyre->signer_key_file = SecretText("/nonexistent");
       },
       "--vyre-signer-key-file could not be loaded: no chain client is built into this "
       "coordinator to load it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorConfig config;
    auto in = quiet_inputs(rt);
    c.set(config, in.settings);
    auto built = CoordinatorState::new_with_import(std::move(config), std::move(in));
    if (c.message.empty()) {
      EXPECT_TRUE(built.has_value()) << built.error().message();
    } else {
      ASSERT_FALSE(built.has_value());
      EXPECT_TRUE(built.error().message().starts_with(c.message)) << built.error().message();
    }
  }
}

TEST(Construct, StreamIdleAgainstOneChunkAndOneStep) {
  Runtime rt;
  // 56 ms x 512 + 611 ms = 29283 ms: 30 s passes, 29 s does not.
  for (auto [secs, ok] : {std::pair{30, true}, std::pair{29, false}}) {
    CoordinatorConfig config;
    config.serving_timeouts.stream_idle = std::chrono::seconds(secs);
    auto built = CoordinatorState::new_with_import(std::move(config), quiet_inputs(rt));
    EXPECT_EQ(built.has_value(), ok) << secs;
    if (!ok) {
      EXPECT_EQ(built.error().message(),
                "invalid serving timeouts (#2803 SM-9): serving stream idle of 29000 ms is below "
                "one 512-token prefill chunk plus one decode step at the configured rates, 29283 "
                "ms");
    }
  }
}

TEST(Construct, TenantLimitFromEnvironment) {
  const std::vector<std::pair<std::optional<std::string>, uint64_t>> cases = {
      {std::nullopt, 8}, {"0", 8},   {"-5", 8}, {"abc", 8}, {"18446744073709551616", 8},
      {"+5", 5},         {"12", 12}, {"", 8},   {"+", 8},   {"5 ", 8}};
  for (const auto& [text, want] : cases)
    EXPECT_EQ(tenant_limit_from(text), want) << text.value_or("unset");
}

TEST(Construct, PublicOrigin) {
  EXPECT_EQ(public_origin_of("https://coord.example/"), "https://coord.example");
  EXPECT_EQ(public_origin_of("https://coord.example"), "https://coord.example");
  EXPECT_EQ(public_origin_of("https://coord.example/v1"), std::nullopt);
  EXPECT_EQ(public_origin_of("http://coord.example"), std::nullopt);
  EXPECT_EQ(public_origin_of("https://a@b"), std::nullopt);
  EXPECT_EQ(public_origin_of("https://"), std::nullopt);
  EXPECT_EQ(public_origin_of(std::nullopt), std::nullopt);
}

TEST(Construct, StateBaseOpensFenceStoreAndLog) {
  Runtime rt;
  TempDir dir;
  CoordinatorConfig config;
  config.state_base = (dir.path() / "base").string();
  auto built = CoordinatorState::new_with_import(std::move(config), quiet_inputs(rt));
  ASSERT_TRUE(built.has_value()) << built.error().message();
  auto& s = **built;
  EXPECT_NE(s.store, nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "base" / "wal" / "coordinator.wal"));
  EXPECT_FALSE(s.deny_list_read.load());
  EXPECT_FALSE(s.policy_read.load());
  EXPECT_TRUE(s.deny_list_unknown());
  EXPECT_EQ(s.runtime_policy(), launch_policy(s.config));
  EXPECT_EQ(s.tenant_limit, 8u);
  EXPECT_EQ(s.admission.verifiers.size(), 4u);
}

TEST(Construct, WithoutStateBaseNothingIsStored) {
  Runtime rt;
  auto built = CoordinatorState::new_with_import(CoordinatorConfig{}, quiet_inputs(rt));
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ((*built)->store, nullptr);
  EXPECT_TRUE((*built)->deny_list_read.load());
  EXPECT_TRUE((*built)->policy_read.load());
  EXPECT_FALSE((*built)->deny_list_unknown());
}

TEST(Construct, TornLogIsRemembered) {
  Runtime rt;
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "wal");
  { std::ofstream(dir.path() / "wal" / "coordinator.wal") << "{\"partial"; }
  CoordinatorConfig config;
  config.state_base = dir.path().string();
  auto built = CoordinatorState::new_with_import(std::move(config), quiet_inputs(rt));
  ASSERT_TRUE(built.has_value());
  ASSERT_TRUE((*built)->wal_phase->wal().has_value());
  EXPECT_TRUE((*built)->wal_phase->wal()->torn());
}

TEST(Construct, AStateBaseWhoseLogCannotOpenRefusesToStart) {
  Runtime rt;
  TempDir dir;
  { std::ofstream(dir.path() / "wal") << "not a directory"; }
  CoordinatorConfig config;
  config.state_base = dir.path().string();
  auto built = CoordinatorState::new_with_import(std::move(config), quiet_inputs(rt));
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind, ConstructError::Kind::kWalOpen);
  EXPECT_TRUE(built.error().message().starts_with("the write-ahead log "))
      << built.error().message();
}

TEST(Construct, GenesisPointsOnlyDisarmsSettlement) {
  Runtime rt;
  testing::LogCapture logs;
  CoordinatorConfig config;
  config.genesis_points_only = true;
  config.vyre = VyreSettlementCfg{};
  config.vyre->network = "testnet";
  config.vyre->rpc_url = "https://rpc";
  auto built = CoordinatorState::new_with_import(std::move(config), quiet_inputs(rt));
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ((*built)->settlement_mode, SettlementMode::kDisarmed);
  EXPECT_FALSE((*built)->admission.seams.stake_escrow);
  const std::string t = logs.text();
  const auto profile = t.find("coordinator launch profile; profile=genesis-points-only");
  const auto disarmed = t.find("payouts are DISARMED");
  ASSERT_NE(profile, std::string::npos);
  ASSERT_NE(disarmed, std::string::npos);
  EXPECT_LT(profile, disarmed);
}

TEST(Construct, ImportedArchName) {
  Runtime rt;
  auto in = quiet_inputs(rt);
  in.imported = ImportedModelRef{"qwen3"};
  auto built = CoordinatorState::new_with_import(CoordinatorConfig{}, std::move(in));
  ASSERT_TRUE(built.has_value());
  auto state = CoordinatorState::with_serving_source(
      std::move(*built), std::make_shared<ServingSource>(ServingSource{"/d", "llama", {}}));
  EXPECT_EQ(state->imported_arch_name(), "llama");
}

struct FakeTokenizer : DirTokenizer {
  TokenizerFiles files;
};

TEST(Construct, ServingSourceTokenizer) {
  Runtime rt;
  testing::LogCapture logs;
  TokenizerFiles seen;
  TokenizerLoader loader = [&](const std::string&, const TokenizerFiles& f)
      -> std::expected<std::shared_ptr<const DirTokenizer>, std::string> {
    seen = f;
    return std::make_shared<FakeTokenizer>();
  };
  auto build = [&] { return std::move(*CoordinatorState::new_with_import({}, quiet_inputs(rt))); };
  // tokenizer.json alone is enough.
  auto alone = CoordinatorState::with_serving_source(
      build(), std::make_shared<ServingSource>(ServingSource{"/m", "a", {"tokenizer.json"}}),
      loader);
  EXPECT_NE(alone->source_tokenizer, nullptr);
  EXPECT_FALSE(seen.tokenizer_config || seen.chat_template || seen.generation_config);
  auto all = CoordinatorState::with_serving_source(
      build(),
      std::make_shared<ServingSource>(ServingSource{
          "/m", "a", {"tokenizer.json", "tokenizer_config.json", "chat_template.jinja"}}),
      loader);
  EXPECT_EQ(seen.tokenizer_config, "tokenizer_config.json");
  EXPECT_EQ(seen.chat_template, "chat_template.jinja");
  EXPECT_FALSE(seen.generation_config);
  // Without tokenizer.json the source stays attached, the slot empty.
  auto none = CoordinatorState::with_serving_source(
      build(), std::make_shared<ServingSource>(ServingSource{"/m", "a", {"config.json"}}), loader);
  EXPECT_EQ(none->source_tokenizer, nullptr);
  EXPECT_NE(none->serving_source, nullptr);
  EXPECT_NE(logs.text().find("the serving source holds no tokenizer.json"), std::string::npos);
  EXPECT_EQ(logs.count("no usable tokenizer.json — this model's deployments are refused"), 1u);
  // A failing build also leaves the slot empty.
  auto failing = CoordinatorState::with_serving_source(
      build(), std::make_shared<ServingSource>(ServingSource{"/m", "a", {"tokenizer.json"}}),
      [](const std::string&,
         const TokenizerFiles&) -> std::expected<std::shared_ptr<const DirTokenizer>, std::string> {
        return std::unexpected(std::string("bad merges"));
      });
  EXPECT_EQ(failing->source_tokenizer, nullptr);
  // Without a source both slots are empty.
  auto bare = CoordinatorState::with_serving_source(build(), nullptr, loader);
  EXPECT_EQ(bare->serving_source, nullptr);
  EXPECT_EQ(bare->imported_arch_name(), std::nullopt);
}

}  // namespace
}  // namespace quorvane::coordinator

// (arguments, environment) -> the exact refusal, or the configuration built.
// Every row runs the real option table through CLI11, then `build_config`.
#include "coordinator/options/build_config.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "coordinator/options/option_table.h"
#include "coordinator/options/refusals.h"

namespace quorvane::coordinator {
namespace {

using Env = std::map<std::string, std::string>;

struct Outcome {
  std::string usage;    // a command-line usage error
  std::string refusal;  // the outermost refusal of building
  std::optional<CoordinatorConfig> config;
  std::optional<StartError> error;
};

Outcome run(std::vector<std::string> words, const Env& env = {}) {
  const EnvLookup lookup = [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  CLI::App app{"", "coordinator"};
  auto parsed = declare_coordinator_options(app, lookup);
  words.insert(words.begin(), "coordinator");
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  Outcome out;
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    out.usage = e.what();
    return out;
  }
  auto args = coordinator_args_from_parsed(*parsed);
  if (!args) {
    out.usage = args.error();
    return out;
  }
  BuildInputs inputs{lookup, [] { return std::filesystem::path("/h/.quorvane"); }};
  auto config = build_config(std::move(*args), inputs);
  if (config) {
    out.config = std::move(*config);
  } else {
    out.refusal = config.error().message();
    out.error = config.error();
  }
  return out;
}

using Check = std::function<void(const CoordinatorConfig&)>;

struct Row {
  const char* name;
  std::vector<std::string> words;
  Env env;
  // Exactly one of: a usage error (prefix), a refusal (exact), or a check.
  std::string usage;
  std::string refusal;
  Check check = nullptr;
};

const std::string kHash = std::string(64, 'a');
const std::string kHashUpper0x = "0X" + std::string(64, 'A');

std::vector<Row> rows() {
  return {
      {"defaults",
       {},
       {},
       "",
       "",
       [](const CoordinatorConfig& c) {
         EXPECT_EQ(c.bind, "127.0.0.1:7070");
         EXPECT_EQ(c.http_bind, "127.0.0.1:8080");
         EXPECT_EQ(c.batch, BatchConfig{});
         EXPECT_EQ(c.num_stages, 2u);
         EXPECT_EQ(c.sparta_sync_interval, 4294967295u);
         EXPECT_EQ(c.trim_frac, 0.25f);
         EXPECT_EQ(c.state_base, "/h/.quorvane/state");
         EXPECT_EQ(c.checkpoint_store_base, "/h/.quorvane/checkpoints");
         EXPECT_TRUE(std::holds_alternative<LocalStore>(c.durable_store));
         EXPECT_FALSE(c.vyre);
         EXPECT_FALSE(c.protocol_custody);
         EXPECT_FALSE(c.genesis_close_confirm);
         EXPECT_EQ(c.serving_hub_endpoint, "https://huggingface.co");
         EXPECT_EQ(c.client_rate_limit, (ClientRateLimit{true, 20, 10.0 / 60.0, 300}));
         EXPECT_EQ(c.upgrade_channel, "stable");
         EXPECT_TRUE(c.mid_run_fold_in);
         EXPECT_TRUE(c.auto_register_devices);
         EXPECT_EQ(c.serving_timeouts, ServingTimeouts{});
         EXPECT_EQ(c.min_trust, protocol::TrustLevel::kNone);
         EXPECT_EQ(c.max_strikes, 3u);
         EXPECT_EQ(c.queued_call_allowance_secs, 120u);
       }},
      // First refusal only: the owner mode is checked before the funding source.
      {"owner mode before funding",
       {"--owner-mode", "Protocol", "--funding-source", "x"},
       {},
       "",
       "unknown --owner-mode 'Protocol' (expected submitter|protocol)"},
      {"funding underscores",
       {"--funding-source", "third_party_sponsor"},
       {},
       "",
       "unknown --funding-source 'third_party_sponsor' (expected "
       "self-prepay|third-party-sponsor|protocol-sponsored)"},
      {"funding before everything later",
       {"--funding-source", "x", "--vyre-network", "Mainnet", "--durable-store-backend", "S3"},
       {},
       "",
       "unknown --funding-source 'x' (expected self-prepay|third-party-sponsor|"
       "protocol-sponsored)"},
      // Numbers: empty, +5, -1, overflow, out of the kind's range, nan.
      {"empty number",
       {"--num-stages", ""},
       {},
       "invalid value '' for '--num-stages <NUM_STAGES>': cannot parse integer from empty string"},
      {"plus five",
       {"--num-stages=+5"},
       {},
       "",
       "",
       [](const CoordinatorConfig& c) { EXPECT_EQ(c.num_stages, 5u); }},
      {"minus one",
       {"--num-stages=-1"},
       {},
       "invalid value '-1' for '--num-stages <NUM_STAGES>': invalid digit found in string"},
      {"u32 past its range",
       {"--batch-admission-tokens-per-worker-per-sec", "4294967296"},
       {},
       "invalid value '4294967296' for '--batch-admission-tokens-per-worker-per-sec "
       "<BATCH_ADMISSION_TOKENS_PER_WORKER_PER_SEC>': 4294967296 is not in 0..=4294967295"},
      {"u64 overflow",
       {"--budget-max-steps", "18446744073709551616"},
       {},
       "invalid value '18446744073709551616' for '--budget-max-steps <BUDGET_MAX_STEPS>': number "
       "too large to fit in target type"},
      {"u64 largest",
       {"--budget-max-steps", "18446744073709551615"},
       {},
       "",
       "",
       [](const CoordinatorConfig& c) { EXPECT_EQ(c.budget.max_steps, UINT64_MAX); }},
      {"spaces around a number",
       {"--num-stages", " 3"},
       {},
       "invalid value ' 3' for '--num-stages <NUM_STAGES>': invalid digit found in string"},
      {"float nan kept",
       {"--outer-lr", "NaN", "--budget-max-flops", "1e3"},
       {},
       "",
       "",
       [](const CoordinatorConfig& c) {
         EXPECT_TRUE(std::isnan(c.outer_lr));
         EXPECT_EQ(c.budget.max_flops, 1000.0);
       }},
      {"float not a literal",
       {"--trim-frac", "0x1p3"},
       {},
       "invalid value '0x1p3' for '--trim-frac <TRIM_FRAC>': invalid float literal"},
      {"slack floors",
       {"--batch-admission-slack-multiplier", "nan"},
       {},
       "",
       "",
       [](const CoordinatorConfig& c) { EXPECT_EQ(c.batch.admission_slack_multiplier, 0.1f); }},
      {"slack small",
       {"--batch-admission-slack-multiplier=0.05", "--batch-offline-concurrency", "0",
        "--batch-admission-tokens-per-worker-per-sec", "0"},
       {},
       "",
       "",
       [](const CoordinatorConfig& c) {
         EXPECT_EQ(c.batch.admission_slack_multiplier, 0.1f);
         EXPECT_EQ(c.batch.offline_concurrency, 1u);
         EXPECT_EQ(c.batch.admission_tokens_per_worker_per_sec, 1u);
       }},
      {"slack infinite stays",
       {"--batch-admission-slack-multiplier", "inf"},
       {},
       "",
       "",
       [](const CoordinatorConfig& c) {
         EXPECT_TRUE(std::isinf(c.batch.admission_slack_multiplier));
       }},
      // Environment fallbacks.
      {"env number",
       {},
       {{"QUORVANE_BATCH_OFFLINE_CONCURRENCY", "4"}},
       "",
       "",
       [](const CoordinatorConfig& c) { EXPECT_EQ(c.batch.offline_concurrency, 4u); }},
      {"command line wins",
       {"--batch-offline-concurrency", "2"},
       {{"QUORVANE_BATCH_OFFLINE_CONCURRENCY", "4"}},
       "",
       "",
       [](const CoordinatorConfig& c) { EXPECT_EQ(c.batch.offline_concurrency, 2u); }},
      {"empty env number",
       {},
       {{"QUORVANE_BATCH_OFFLINE_CONCURRENCY", ""}},
       "invalid value '' for '--batch-offline-concurrency <BATCH_OFFLINE_CONCURRENCY>': cannot "
       "parse integer from empty string"},
      {"parser range",
       {"--adapter-cold-wait-secs", "51"},
       {},
       "invalid value '51' for '--adapter-cold-wait-secs <SECS>': 51 is not in 0..=50"},
      {"parser range edge",
       {"--adapter-cold-wait-secs", "50", "--serving-stream-idle-secs", "86400",
        "--serving-prefill-ms-per-token", "60000"},
       {},
       "",
       "",
       [](const CoordinatorConfig& c) { EXPECT_EQ(c.adapter_cold_wait_secs, 50u); }},
      {"idle past a day",
       {"--serving-stream-idle-secs", "86401"},
       {},
       "invalid value '86401' for '--serving-stream-idle-secs <SECS>': 86401 is not in 0..=86400"},
      {"flag given a value",
       {"--local-admin=yes"},
       {},
       "local-admin was given a disallowed flag override"},
      {"choice",
       {"--genesis-backlog", "open"},
       {},
       "invalid value 'open' for '--genesis-backlog <CHOICE>': [possible values: close]"},
      {"expert quant 4",
       {"--expert-quant-bits", "4"},
       {},
       "invalid value '4' for '--expert-quant-bits <2|off>': expected `2` or `off` (got \"4\")"},
      {"expert quant forms",
       {"--expert-quant-bits", " 2 "},
       {},
       "",
       "",
       [](const CoordinatorConfig& c) { EXPECT_EQ(c.expert_quant_bits, ExpertQuant::kBits2); }},
      {"expert quant off",
       {"--expert-quant-bits", "OFF"},
       {},
       "",
       "",
       [](const CoordinatorConfig& c) { EXPECT_EQ(c.expert_quant_bits, ExpertQuant::kOff); }},
      {"requires dir",
       {"--provision-serving-model"},
       {},
       "the following required arguments were not provided:\n  --serving-model-dir <DIR>"},
      // Batch price multipliers.
      {"ttl one window",
       {"--batch-ttl-multipliers", " 1h=2 ,, 5m=1 ,"},
       {},
       "",
       "",
       [](const CoordinatorConfig& c) {
         EXPECT_EQ(c.batch.ttl_multipliers.at("1h"), 2.0f);
         EXPECT_EQ(c.batch.ttl_multipliers.at("5m"), 1.0f);
         EXPECT_EQ(c.batch.ttl_multipliers.at("auto"), 0.5f);
       }},
      {"ttl above max",
       {"--batch-ttl-multipliers", "1h=7.5"},
       {},
       "",
       "--batch-ttl-multipliers (QUORVANE_BATCH_TTL_MULTIPLIERS): batch multiplier for \"1h\" is "
       "7.5, above the maximum 7"},
      {"ttl blank before equals",
       {},
       {{"QUORVANE_BATCH_TTL_MULTIPLIERS", "1h =2"}},
       "",
       "--batch-ttl-multipliers (QUORVANE_BATCH_TTL_MULTIPLIERS): unsupported batch "
       "completion_window \"1h \"; expected one of 5m, 20m, 1h, 2h, 6h, 24h, auto"},
      {"ttl no equals",
       {"--batch-ttl-multipliers", "1h"},
       {},
       "",
       "--batch-ttl-multipliers (QUORVANE_BATCH_TTL_MULTIPLIERS): batch TTL multiplier \"1h\" "
       "must use completion_window=multiplier"},
      {"ttl inf",
       {"--batch-ttl-multipliers", "2h=inf"},
       {},
       "",
       "--batch-ttl-multipliers (QUORVANE_BATCH_TTL_MULTIPLIERS): batch multiplier for \"2h\" "
       "must be a finite positive number"},
      // Trusted proxies (CIDRs).
      {"proxies from env",
       {},
       {{"QUORVANE_TRUSTED_PROXIES", "10.0.0.0/24, ::ffff:192.168.1.1,"}},
       "",
       "",
       [](const CoordinatorConfig& c) {
         ASSERT_EQ(c.trusted_proxies.ranges.size(), 2u);
         EXPECT_EQ(to_string(c.trusted_proxies.ranges[0]), "10.0.0.0/24");
         EXPECT_EQ(to_string(c.trusted_proxies.ranges[1]), "192.168.1.1/32");
       }},
      {"proxy bits below prefix",
       {"--trusted-proxy", "10.0.0.1/24"},
       {},
       "",
       "--trusted-proxy (QUORVANE_TRUSTED_PROXIES): `10.0.0.1/24`: bits below the prefix are set; "
       "name the range's first address"},
      {"proxy prefix 33",
       {"--trusted-proxy", "10.0.0.0/33"},
       {},
       "",
       "--trusted-proxy (QUORVANE_TRUSTED_PROXIES): `10.0.0.0/33`: the prefix length is not "
       "0..=32 (IPv4) or 0..=128 (IPv6)"},
      {"proxy not an address",
       {"--trusted-proxy", "proxy.local"},
       {},
       "",
       "--trusted-proxy (QUORVANE_TRUSTED_PROXIES): `proxy.local`: the address is not an IPv4 or "
       "IPv6 address"},
      {"proxy v6",
       {"--trusted-proxy", "fd00::/8", "--trusted-proxy", "::1"},
       {},
       "",
       "",
       [](const CoordinatorConfig& c) {
         ASSERT_EQ(c.trusted_proxies.ranges.size(), 2u);
         EXPECT_EQ(to_string(c.trusted_proxies.ranges[0]), "fd00::/8");
         EXPECT_EQ(c.trusted_proxies.ranges[1].prefix, 128);
       }},
      // Access.
      {"admin accounts",
       {"--admin-account", "a.vyre", "--admin-account", "b.vyre,c.vyre"},
       {{"QUORVANE_ADMIN_ACCOUNTS", "ignored.vyre"}},
       "",
       "",
       [](const CoordinatorConfig& c) {
         EXPECT_EQ(c.admin_accounts, (std::vector<std::string>{"a.vyre", "b.vyre", "c.vyre"}));
       }},
      {"require api key off",
       {},
       {{"QUORVANE_REQUIRE_API_KEY", "FALSE"}},
       "",
       "",
       [](const CoordinatorConfig& c) { EXPECT_FALSE(c.require_api_key); }},
      {"require api key on",
       {},
       {{"QUORVANE_REQUIRE_API_KEY", "yes"}},
       "",
       "",
       [](const CoordinatorConfig& c) { EXPECT_TRUE(c.require_api_key); }},
      {"rate limit",
       {"--client-rate-limit-burst", "1000", "--client-rate-limit-per-min", "60"},
       {},
       "",
       "",
       [](const CoordinatorConfig& c) {
         EXPECT_EQ(c.client_rate_limit, (ClientRateLimit{true, 1000, 1.0, 2000}));
       }},
      {"rate limit off",
       {"--client-rate-limit-per-min", "0"},
       {},
       "",
       "",
       [](const CoordinatorConfig& c) {
         EXPECT_EQ(c.client_rate_limit, (ClientRateLimit{false, 20, 0.0, 300}));
       }},
      // Loopback rules: the local admin session only on a loopback HTTP bind.
      {"local admin public bind",
       {"--local-admin", "--http-bind", "0.0.0.0:8080"},
       {},
       "",
       "--local-admin needs a loopback --http-bind (got 0.0.0.0:8080): it hands an admin session "
       "to every client that can reach the HTTP API without a wallet login"},
      {"local admin loopback",
       {"--local-admin", "--http-bind", "[::1]:8080"},
       {},
       "",
       "",
       [](const CoordinatorConfig& c) { EXPECT_TRUE(c.local_admin); }},
      {"local admin localhost",
       {"--local-admin", "--http-bind", "localhost:9"},
       {},
       "",
       "",
       [](const CoordinatorConfig& c) { EXPECT_TRUE(c.local_admin); }},
      // Checkpoint gateway URLs and token.
      {"gateway localhost",
       {"--checkpoint-gateway-url", "http://localhost:9000"},
       {},
       "",
       "--checkpoint-gateway-url \"http://localhost:9000\": store backend configure failed: "
       "checkpoint gateway must use HTTPS or loopback HTTP without a query"},
      {"gateway v6 loopback",
       {"--checkpoint-gateway-url", "http://[::1]:9000"},
       {},
       "",
       "--checkpoint-gateway-url \"http://[::1]:9000\": store backend configure failed: "
       "checkpoint gateway must use HTTPS or loopback HTTP without a query"},
      {"gateway query",
       {"--checkpoint-gateway-url", "https://gw.example/?a=1"},
       {},
       "",
       "--checkpoint-gateway-url \"https://gw.example/?a=1\": store backend configure failed: "
       "checkpoint gateway must use HTTPS or loopback HTTP without a query"},
      {"gateway slashes kept",
       {"--checkpoint-gateway-url", "http://127.0.0.1:9000/objects///"},
       {{"QUORVANE_CHECKPOINT_GATEWAY_TOKEN", "tok-EN_1"}},
       "",
       "",
       [](const CoordinatorConfig& c) {
         EXPECT_EQ(c.checkpoint_gateway_url, "http://127.0.0.1:9000/objects///");
         ASSERT_TRUE(c.checkpoint_gateway_token);
         EXPECT_EQ(c.checkpoint_gateway_token->expose(), "tok-EN_1");
       }},
      {"gateway from env",
       {},
       {{"QUORVANE_CHECKPOINT_GATEWAY_PUBLIC_URL", "https://ckpt.example"}},
       "",
       "",
       [](const CoordinatorConfig& c) {
         EXPECT_EQ(c.checkpoint_gateway_url, "https://ckpt.example");
       }},
      {"token empty",
       {"--checkpoint-gateway-url", "https://gw.example"},
       {{"QUORVANE_CHECKPOINT_GATEWAY_TOKEN", ""}},
       "",
       "--checkpoint-gateway-url \"https://gw.example\": store backend configure failed: "
       "checkpoint gateway token is empty — leave it unset to run without one"},
      {"token with space",
       {"--checkpoint-gateway-url", "https://gw.example", "--checkpoint-gateway-token",
        "very secret"},
       {},
       "",
       "--checkpoint-gateway-url \"https://gw.example\": store backend configure failed: "
       "checkpoint gateway token must be visible ASCII (no spaces, control bytes, or newlines)"},
      {"token without url",
       {},
       {{"QUORVANE_CHECKPOINT_GATEWAY_TOKEN", ""}},
       "",
       "--checkpoint-gateway-token is set without --checkpoint-gateway-url: the token is only "
       "ever handed to nodes alongside the URL, so nothing would be advertised and remote nodes "
       "could read their weights but never checkpoint"},
      // Chain URLs and the API key's loopback rule.
      {"network capital",
       {"--vyre-network", "Mainnet"},
       {},
       "",
       "unknown --vyre-network 'Mainnet' (expected testnet|mainnet, or a full http:// or https:// "
       "RPC URL)"},
      {"network bare scheme",
       {"--vyre-network", "https://"},
       {},
       "",
       "unknown --vyre-network 'https://' (expected testnet|mainnet, or a full http:// or https:// "
       "RPC URL)"},
      {"network custom",
       {"--vyre-network", "http://127.0.0.1:3030", "--vyre-account", "c.vyre", "--vyre-escrow",
        "e.vyre"},
       {},
       "",
       "",
       [](const CoordinatorConfig& c) {
         ASSERT_TRUE(c.vyre);
         EXPECT_EQ(c.vyre->network, "http://127.0.0.1:3030");
         EXPECT_EQ(c.vyre->rpc_url, "http://127.0.0.1:3030");
         EXPECT_EQ(c.vyre->public_rpc_url, "http://127.0.0.1:3030");
         EXPECT_EQ(c.vyre->epoch_secs, 43200u);
       }},
      {"blank rpc url",
       {},
       {{"QUORVANE_VYRE_RPC_URL", "   "}},
       "",
       "",
       [](const CoordinatorConfig& c) { EXPECT_FALSE(c.vyre); }},
      {"rpc url not full",
       {"--vyre-rpc-url", "rpc.example"},
       {},
       "",
       "--vyre-rpc-url is not a full http:// or https:// URL"},
      {"rpc url without network",
       {"--vyre-rpc-url", "https://rpc.example"},
       {},
       "",
       "--vyre-rpc-url needs --vyre-network, whose name it keeps"},
      {"key without url",
       {"--vyre-network", "testnet"},
       {{"QUORVANE_VYRE_RPC_API_KEY", "k"}},
       "",
       "QUORVANE_VYRE_RPC_API_KEY needs --vyre-rpc-url (QUORVANE_VYRE_RPC_URL), the endpoint the "
       "key is for: it is never sent to the one --vyre-network names"},
      {"key over clear http",
       {"--vyre-network", "testnet", "--vyre-rpc-url", "http://10.0.0.5"},
       {{"QUORVANE_VYRE_RPC_API_KEY", "k"}},
       "",
       "QUORVANE_VYRE_RPC_API_KEY needs an https:// RPC endpoint (or http:// to loopback): over "
       "plain http:// the key would travel in clear"},
      {"key host only looks loopback",
       {"--vyre-network", "testnet", "--vyre-rpc-url", "http://localhost.evil.example"},
       {{"QUORVANE_VYRE_RPC_API_KEY", "k"}},
       "",
       "QUORVANE_VYRE_RPC_API_KEY needs an https:// RPC endpoint (or http:// to loopback): over "
       "plain http:// the key would travel in clear"},
      {"key loopback forms",
       {"--vyre-network", "mainnet", "--vyre-rpc-url", " http://u:p@[::1]:3030/ ", "--vyre-account",
        "c.vyre", "--vyre-escrow", "e.vyre"},
       {{"QUORVANE_VYRE_RPC_API_KEY", " key "}},
       "",
       "",
       [](const CoordinatorConfig& c) {
         ASSERT_TRUE(c.vyre);
         EXPECT_EQ(c.vyre->network, "mainnet");
         EXPECT_EQ(c.vyre->rpc_url, "http://u:p@[::1]:3030/");
         EXPECT_EQ(c.vyre->public_rpc_url, kMainnetRpcUrl);
         EXPECT_EQ(c.vyre->rpc_api_key->expose(), "key");
       }},
      {"key 127/8",
       {"--vyre-network", "testnet", "--vyre-rpc-url", "http://127.0.0.2:8545/", "--vyre-account",
        "c", "--vyre-escrow", "e"},
       {{"QUORVANE_VYRE_RPC_API_KEY", "k"}},
       "",
       "",
       [](const CoordinatorConfig& c) {
         ASSERT_TRUE(c.vyre);
         EXPECT_EQ(c.vyre->network, "testnet");
         EXPECT_EQ(c.vyre->public_rpc_url, kTestnetRpcUrl);
       }},
      {"all or none",
       {"--vyre-network", "testnet", "--vyre-account", "c.vyre"},
       {},
       "",
       "--vyre-network, --vyre-account, --vyre-escrow must be set together"},
      {"rate band low",
       {"--vyre-intents-contract", "", "--vyre-micro-usd-per-vyre", "49999"},
       {},
       "",
       "--vyre-micro-usd-per-vyre 49999 is outside the FX plausibility band 50000..=200000000 "
       "(micro-USD per VYRE: 5000000 is $5)"},
      {"rate u128",
       {"--vyre-micro-usd-per-vyre", "340282366920938463463374607431768211455"},
       {},
       "",
       "",
       [](const CoordinatorConfig&) {}},
      {"rate past u128",
       {"--vyre-micro-usd-per-vyre", "340282366920938463463374607431768211456"},
       {},
       "invalid value '340282366920938463463374607431768211456' for '--vyre-micro-usd-per-vyre "
       "<VYRE_MICRO_USD_PER_VYRE>': number too large to fit in target type"},
      {"rate zero on chain",
       {"--vyre-network", "testnet", "--vyre-account", "c", "--vyre-escrow", "e",
        "--vyre-micro-usd-per-vyre", "0"},
       {},
       "",
       "--vyre-micro-usd-per-vyre 0 would settle every payout at no value: give the rate in "
       "micro-USD per VYRE (5000000 is $5)"},
      {"epoch zero on chain",
       {"--vyre-network", "testnet", "--vyre-account", "c", "--vyre-escrow", "e",
        "--settlement-epoch-secs", "0"},
       {},
       "",
       "--settlement-epoch-secs 0 would run settlement without pause: give the cadence in seconds "
       "(43200 is 12 hours)"},
      // Custody.
      {"protocol on mainnet",
       {"--owner-mode", "protocol", "--vyre-network", "mainnet", "--vyre-account", "c",
        "--vyre-escrow", "e"},
       {},
       "",
       "--owner-mode protocol on --vyre-network mainnet requires --protocol-custody dstack-cdk"},
      {"custody underscore",
       {},
       {{"QUORVANE_PROTOCOL_CUSTODY", "dstack_cdk"}},
       "",
       "",
       [](const CoordinatorConfig& c) {
         ASSERT_TRUE(c.protocol_custody);
         EXPECT_EQ(c.protocol_custody->mpc_contract, kTestnetMpcContract);
         EXPECT_EQ(c.protocol_custody->path_prefix, "quorvane/protocol-custody");
         EXPECT_EQ(c.protocol_custody->purpose, "threshold-dek");
       }},
      // Serving capacity and timeouts, in their order.
      {"chunk memory",
       {"--serving-chunk-memory-bytes", "268500991", "--serving-warmup-stall-secs", "59"},
       {},
       "",
       "--serving-chunk-memory-bytes 268500991 is below one full serving chunk (268500992 bytes): "
       "such a budget could never serve the largest chunk"},
      {"warmup stall",
       {"--serving-warmup-stall-secs", "59"},
       {},
       "",
       "--serving-warmup-stall-secs 59 is below its floor of 60 s: a warming replica would be "
       "placed again before its delivery could show progress"},
      {"hold downloads",
       {"--serving-hold-downloads", "0"},
       {},
       "",
       "--serving-hold-downloads 0 would let no node download the serving model at Connect, so no "
       "node of a model off its public hub would ever be placed: give at least 1"},
      {"first zero wins",
       {"--serving-first-token-base-secs", "0", "--serving-prefill-ms-per-token", "0"},
       {},
       "",
       "--serving-first-token-base-secs must be greater than zero"},
      {"idle zero",
       {"--serving-stream-idle-secs", "0"},
       {},
       "",
       "--serving-stream-idle-secs must be greater than zero"},
      {"idle below a chunk",
       {"--serving-stream-idle-secs", "29"},
       {},
       "",
       "--serving-stream-idle-secs"},
      {"serve artifact gateway first",
       {"--serve-artifact", "--trusted-local-plaintext", "--checkpoint-gateway-url",
        "https://gw.example"},
       {},
       "",
       "--serve-artifact cannot be combined with --checkpoint-gateway-url: the mmap artifact is "
       "keyed outside the gateway's `{job}/…` namespace, so every remote node would fail to fetch "
       "its weights — and the artifact is plaintext at rest, which unauthenticated gateway reads "
       "must never serve. Drop --serve-artifact (nodes then cold-load sealed per-stage shards), or "
       "run the mesh co-located without a gateway"},
      {"durable capital",
       {"--durable-store-backend", "S3"},
       {},
       "",
       "unknown --durable-store-backend 'S3' (expected local|s3)"},
      {"durable no bucket",
       {"--durable-store-backend", "s3", "--durable-store-s3-region", "r"},
       {},
       "",
       "--durable-store-backend s3 requires --durable-store-s3-bucket"},
      // Roots, trust, hashes.
      {"blank root without dir",
       {},
       {{"QUORVANE_ACCEPT_SERVING_SOURCE_ROOT", "  "}},
       "",
       "",
       [](const CoordinatorConfig& c) { EXPECT_FALSE(c.accept_serving_source_root); }},
      {"root without dir",
       {"--accept-serving-source-root", kHash},
       {},
       "",
       "--accept-serving-source-root needs --serving-model-dir"},
      {"root 63",
       {"--accept-serving-vision-root", std::string(63, 'a')},
       {},
       "",
       "--accept-serving-vision-root must be a root's 64 hex characters (`vision.root` in the "
       "source's serving-source.json); got 63 characters"},
      {"root not hex",
       {"--accept-serving-source-root", std::string(63, 'a') + "g"},
       {},
       "",
       "--accept-serving-source-root must be a root's 64 hex characters (`root` in the source's "
       "serving-source.json); got 64 characters, not all hex"},
      {"trust capital",
       {"--min-trust", "Hardware"},
       {},
       "",
       "--min-trust must be none|self-signed|attested-build|hardware (got \"Hardware\")"},
      {"bless backend",
       {"--bless-binary", kHash + ":gpu"},
       {},
       "",
       "--bless-binaries: unknown backend 'gpu' in '" + std::string(64, 'a') +
           ":gpu' (expected mlx|cuda|cpu)"},
      {"bless not a hash",
       {"--bless-binary", kHash, "--bless-binary", "abc:cuda"},
       {},
       "",
       "--bless-binary entry #2 is not a 64-char hex sha256 binary hash (after trim / 0x-strip / "
       "lowercase)"},
      {"hashes normalised alike",
       {"--bless-binary", kHashUpper0x + ":cuda", "--upgrade-target-cpu-binary-hash", kHashUpper0x,
        "--revoke-kernel", " " + kHashUpper0x + " "},
       {},
       "",
       "",
       [](const CoordinatorConfig& c) {
         EXPECT_EQ(c.blessed_binaries, std::vector<std::string>{kHash});
         ASSERT_EQ(c.blessed_backend_pins.size(), 1u);
         EXPECT_EQ(c.blessed_backend_pins[0].first, kHash);
         EXPECT_EQ(c.blessed_backend_pins[0].second, protocol::Backend::kCuda);
         EXPECT_EQ(c.upgrade_targets_by_backend.size(), 1u);
         EXPECT_EQ(c.upgrade_targets_by_backend.at(protocol::Backend::kCpu), kHash);
         EXPECT_FALSE(c.upgrade_target_binary_hash);
         EXPECT_EQ(c.revoked_kernel_hashes, std::vector<std::string>{kHash});
       }},
      {"upgrade target not a hash",
       {"--upgrade-target-binary-hash", "v2"},
       {},
       "",
       "--upgrade-target-binary-hash is not a 64-char hex sha256 binary hash (after trim / "
       "0x-strip / lowercase)"},
      {"revoke 63",
       {"--revoke-kernel", std::string(63, 'a')},
       {},
       "",
       "--revoke-kernel entry #1 is not a 64-char hex sha256 artifact hash (after trim / 0x-strip "
       "/ lowercase)"},
      // Genesis.
      {"force alone",
       {"--genesis-close-force"},
       {},
       "",
       "--genesis-reclose-dev-stack, --genesis-close-confirm and --genesis-close-force act only "
       "with --genesis-backlog close"},
      {"confirm with a blank",
       {"--genesis-backlog", "close", "--genesis-close-confirm", "mainnet: escrow.vyre"},
       {},
       "",
       "--genesis-close-confirm: a close confirm is <network>:<escrow>, e.g. mainnet:escrow.vyre "
       "(got \"mainnet: escrow.vyre\")"},
      {"confirm url network",
       {"--genesis-backlog", "close", "--genesis-close-confirm",
        "http://127.0.0.1:3030:escrow.testnet"},
       {},
       "",
       "",
       [](const CoordinatorConfig& c) {
         EXPECT_EQ(c.genesis_close_confirm,
                   (GenesisCloseConfirm{"http://127.0.0.1:3030", "escrow.testnet"}));
         EXPECT_EQ(c.genesis_backlog, GenesisBacklog::kClose);
       }},
      {"hub endpoint",
       {},
       {{"HF_ENDPOINT", " https://mirror.example// "}},
       "",
       "",
       [](const CoordinatorConfig& c) {
         EXPECT_EQ(c.serving_hub_endpoint, "https://mirror.example");
       }},
      {"no hub",
       {"--no-serving-hub"},
       {{"HF_ENDPOINT", "https://mirror.example"}},
       "",
       "",
       [](const CoordinatorConfig& c) { EXPECT_FALSE(c.serving_hub_endpoint); }},
      {"app link blank",
       {"--app-link-audience", " \t"},
       {},
       "",
       "",
       [](const CoordinatorConfig& c) { EXPECT_FALSE(c.app_link_audience); }},
  };
}

TEST(BuildConfig, ArgumentsAndEnvironmentToRefusalOrConfig) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const Outcome out = run(row.words, row.env);
    if (!row.usage.empty()) {
      EXPECT_TRUE(out.usage.starts_with(row.usage)) << out.usage << out.refusal;
    } else if (!row.refusal.empty()) {
      EXPECT_EQ(out.usage, "");
      EXPECT_EQ(out.refusal, row.refusal);
    } else {
      EXPECT_EQ(out.usage, "");
      EXPECT_EQ(out.refusal, "");
      if (out.config) row.check(*out.config);
    }
  }
}

TEST(BuildConfig, TypedRefusalsAreFoundByType) {
  Outcome chunk = run({"--serving-chunk-memory-bytes", "1"});
  ASSERT_TRUE(chunk.error);
  const auto* small = chunk.error->find<ServingChunkMemoryTooSmall>();
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->bytes, 1u);
  EXPECT_EQ(small->floor, 268500992u);

  Outcome idle = run({"--serving-stream-idle-secs", "29"});
  ASSERT_TRUE(idle.error);
  const auto* below = idle.error->find<ServingTimeoutsInvalid>();
  ASSERT_NE(below, nullptr);
  EXPECT_EQ(below->floor_ms, 29283u);
  EXPECT_EQ(idle.error->chain().at(1),
            "serving stream idle of 29000 ms is below one 512-token prefill chunk plus one decode "
            "step at the configured rates, 29283 ms");
  EXPECT_TRUE(run({"--serving-stream-idle-secs", "30"}).config);
}

TEST(BuildConfig, SecretsNeverReachAMessage) {
  // A malformed secret from the environment is named, never shown.
  Outcome bad = run({}, {{"QUORVANE_VYRE_RPC_API_KEY", "s3cr\xff"}});
  EXPECT_EQ(bad.usage.find("s3cr"), std::string::npos) << bad.usage;
  EXPECT_NE(bad.usage.find("--vyre-rpc-api-key"), std::string::npos);
  Outcome spaced = run({"--checkpoint-gateway-url", "https://gw.example"},
                       {{"QUORVANE_CHECKPOINT_GATEWAY_TOKEN", "hunter 2"}});
  EXPECT_EQ(spaced.refusal.find("hunter"), std::string::npos);
}

TEST(BuildConfig, AppleRootsReadInOrder) {
  const std::string missing = "/nonexistent/quorvane-root.der";
  Outcome out = run({"--apple-root", missing});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.refusal, "read apple root " + missing);
  EXPECT_EQ(out.error->chain().size(), 2u);

  const std::filesystem::path garbage =
      std::filesystem::temp_directory_path() / "quorvane-options-test-root.der";
  { std::ofstream(garbage) << "not a certificate"; }
  Outcome bad = run({"--apple-root", garbage.string(), "--apple-root", missing});
  EXPECT_EQ(bad.refusal, "invalid Apple root cert " + garbage.string());
  std::filesystem::remove(garbage);
}

TEST(ServingModelRepo, Forms) {
  EXPECT_EQ(parse_serving_model_repo("org/name")->revision, "main");
  EXPECT_EQ(parse_serving_model_repo("org/name@release")->revision, "release");
  EXPECT_EQ(parse_serving_model_repo("./name")->repo, "./name");
  EXPECT_EQ(parse_serving_model_repo("org/name@a@b")->revision, "a@b");
  for (const char* bad :
       {"org", "org/name/extra", "org/", "/name", "org/name@", "../name", "org/..", "org/name@..",
        "org/na me", "org/name@refs/pr/1", "org/name@..\\x"}) {
    auto r = parse_serving_model_repo(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("--serving-model-repo must be <org>/<name>[@<rev>] (got \""))
        << r.error();
  }
}

TEST(OptionTable, EveryOptionOnceInTableOrder) {
  ASSERT_EQ(coordinator_option_count(), 116u);
  EXPECT_EQ(coordinator_option_name(0), "bind");
  EXPECT_EQ(coordinator_option_name(33), "unguarded-state-base");
  EXPECT_EQ(coordinator_option_name(72), "hf-model-dir");
  EXPECT_EQ(coordinator_option_name(115), "app-link-max-live");
  std::set<std::string_view> names;
  for (size_t i = 0; i < coordinator_option_count(); ++i) {
    EXPECT_TRUE(names.insert(coordinator_option_name(i)).second) << coordinator_option_name(i);
  }
}

}  // namespace
}  // namespace quorvane::coordinator

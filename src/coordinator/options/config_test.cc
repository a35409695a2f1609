#include "coordinator/options/config.h"

#include <gtest/gtest.h>

#include "coordinator/options/text_form.h"

namespace quorvane::coordinator {
namespace {

TEST(CoordinatorConfig, SecretsAreRedactedInEveryDebugForm) {
  CoordinatorConfig c;
  c.checkpoint_gateway_token = SecretText("gw-token-123");
  c.local_http_token = SecretText("local-token-456");
  VyreSettlementCfg v;
  v.rpc_api_key = SecretText("rpc-key-789");
  v.signer_key_file = SecretText("/keys/signer.json");
  c.vyre = v;
  for (bool pretty : {false, true}) {
    const std::string shown = debug_string(c, pretty);
    for (const char* secret : {"gw-token-123", "local-token-456", "rpc-key-789", "signer.json"}) {
      EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown;
    }
    EXPECT_NE(shown.find("<redacted>"), std::string::npos);
  }
  EXPECT_NE(debug_string(c).find("checkpoint_gateway_token: Some(<redacted>)"), std::string::npos);
  EXPECT_NE(debug_string(c).find("rpc_api_key: Some(<redacted>)"), std::string::npos);
  EXPECT_TRUE(debug_string(c).starts_with(
      "CoordinatorConfig { bind: \"127.0.0.1:7070\", http_bind: \"127.0.0.1:8080\", batch: "
      "BatchConfig { offline_concurrency: 1, ttl_multipliers: {\"1h\": 1.0, \"20m\": 1.25,"));
}

TEST(CoordinatorConfig, CopiesAreDeep) {
  CoordinatorConfig a;
  a.admin_accounts = {"a.vyre"};
  CoordinatorConfig b = a;
  b.admin_accounts.push_back("b.vyre");
  b.batch.ttl_multipliers["1h"] = 3;
  EXPECT_EQ(a.admin_accounts.size(), 1u);
  EXPECT_EQ(a.batch.ttl_multipliers.at("1h"), 1.0f);
  EXPECT_EQ(debug_string(a), debug_string(CoordinatorConfig(a)));
}

TEST(BatchConfig, TtlMultipliers) {
  EXPECT_EQ(with_ttl_multipliers(BatchConfig{}, "").value(), BatchConfig{});
  EXPECT_EQ(with_ttl_multipliers(BatchConfig{}, ",").value(), BatchConfig{});
  auto twice = with_ttl_multipliers(BatchConfig{}, "1h=2,1h=3").value();
  EXPECT_EQ(twice.ttl_multipliers.at("1h"), 3.0f);
  EXPECT_EQ(with_ttl_multipliers(BatchConfig{}, "1h=7").value().ttl_multipliers.at("1h"), 7.0f);
  for (const char* bad : {"1h=0", "1h=-1", "1h=inf", "1h=x", "1h=nan", "1h="}) {
    auto r = with_ttl_multipliers(BatchConfig{}, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, BatchTtlMultiplierError::Kind::kNotPositive) << bad;
  }
  auto piece = with_ttl_multipliers(BatchConfig{}, "1h=2,\"x\"\n");
  EXPECT_EQ(piece.error().message(),
            "batch TTL multiplier \"\\\"x\\\"\" must use completion_window=multiplier");
}

TEST(ClientRateLimit, Examples) {
  EXPECT_EQ(client_rate_limit(10, 60), (ClientRateLimit{true, 10, 1.0, 300}));
  EXPECT_EQ(client_rate_limit(1000, 60).bucket_age_secs, 2000u);
  EXPECT_EQ(client_rate_limit(10, 7).bucket_age_secs, 300u);
  EXPECT_EQ(client_rate_limit(100, 10).bucket_age_secs, 1200u);
  EXPECT_EQ(client_rate_limit(0, 10), (ClientRateLimit{false, 0, 10.0 / 60.0, 300}));
  EXPECT_EQ(client_rate_limit(UINT32_MAX, 1).bucket_age_secs, uint64_t{UINT32_MAX} * 120);
}

TEST(GenesisCloseConfirm, Forms) {
  EXPECT_EQ(parse_genesis_close_confirm("a:b:c").value(), (GenesisCloseConfirm{"a:b", "c"}));
  for (const char* bad : {"mainnet", ":e", "m:", "m :e", "m:e\u00a0"}) {
    EXPECT_FALSE(parse_genesis_close_confirm(bad)) << bad;
  }
}

TEST(IpCidr, Forms) {
  EXPECT_EQ(to_string(parse_ip_cidr(" 10.1.2.3 ").value()), "10.1.2.3/32");
  EXPECT_EQ(to_string(parse_ip_cidr("10.0.0.0/+8").value()), "10.0.0.0/8");
  EXPECT_EQ(to_string(parse_ip_cidr("::ffff:10.0.0.0/8").value()), "10.0.0.0/8");
  EXPECT_EQ(parse_ip_cidr("10.0.0.0/-8").error(),
            "the prefix length is not 0..=32 (IPv4) or 0..=128 (IPv6)");
  EXPECT_EQ(parse_ip_cidr("::1/129").error(),
            "the prefix length is not 0..=32 (IPv4) or 0..=128 (IPv6)");
  EXPECT_EQ(parse_ip_cidr("010.0.0.1").error(), "the address is not an IPv4 or IPv6 address");
  EXPECT_TRUE(parse_ip_cidr("0.0.0.0/0"));
}

TEST(TextForm, NumbersAndQuoting) {
  EXPECT_EQ(text_form::parse_decimal_u64("+").error(), "invalid digit found in string");
  EXPECT_EQ(text_form::parse_decimal_u64("+5").value(), 5u);
  EXPECT_EQ(text_form::parse_float_literal("-1.5e2").value(), -150.0);
  EXPECT_EQ(text_form::parse_float_literal(".5").value(), 0.5);
  EXPECT_TRUE(std::isinf(text_form::parse_float_literal("-Infinity").value()));
  EXPECT_TRUE(std::isinf(text_form::to_f32(text_form::parse_float_literal("1e39").value())));
  EXPECT_EQ(text_form::to_f32(text_form::parse_float_literal("1e-50").value()), 0.0f);
  for (const char* bad : {"", ".", "e5", "1e", "1.2.3", "nan(1)", "0x10", " 1"}) {
    EXPECT_FALSE(text_form::parse_float_literal(bad)) << bad;
  }
  EXPECT_EQ(text_form::shortest(7.0f), "7");
  EXPECT_EQ(text_form::shortest(0.85f), "0.85");
  EXPECT_EQ(text_form::quoted("a\t\x01\xff"), "\"a\\t\\u{1}\\xff\"");
  EXPECT_EQ(text_form::trim("\u3000 x\u00a0"), "x");
}

}  // namespace
}  // namespace quorvane::coordinator

#include "protocol/governance.h"

#include <gtest/gtest.h>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

std::string params_json(std::string bond, std::string slash = "10000") {
  return R"({"bond_min_yocto":)" + bond + R"(,"slash_fraction_bps":)" + slash +
         R"(,"unbond_delay_secs":86400,"drop_grace_secs":600,"max_attestation_age_secs":300,)"
         R"("account_cap_gpu_ms":"340282366920938463463374607431768211455"})";
}

TEST(Governance, DecimalAmounts) {
  constexpr u128 kMax = ~static_cast<u128>(0);
  struct Row {
    const char* text;
    std::optional<u128> want;
    const char* error;
  };
  const Row rows[] = {
      {"+42", 42, ""},
      {"0042", 42, ""},
      {"0", 0, ""},
      {"340282366920938463463374607431768211455", kMax, ""},
      {"340282366920938463463374607431768211456", {}, "number too large to fit in target type"},
      {"9999999999999999999999999999999999999999x", {}, "number too large to fit in target type"},
      {"-1", {}, "invalid digit found in string"},
      {" 42", {}, "invalid digit found in string"},
      {"+", {}, "invalid digit found in string"},
      {"1e3", {}, "invalid digit found in string"},
      {"", {}, "cannot parse integer from empty string"},
  };
  for (const auto& row : rows) {
    auto got = parse_u128_dec(row.text);
    if (row.want) {
      ASSERT_TRUE(got) << row.text;
      EXPECT_TRUE(*got == *row.want) << row.text;
      EXPECT_EQ(u128_to_string(*got),
                std::string(row.text).find_first_not_of("+0") == std::string::npos
                    ? "0"
                    : std::string(row.text).substr(std::string(row.text).find_first_not_of("+0")));
    } else {
      ASSERT_FALSE(got) << row.text;
      EXPECT_EQ(got.error(), row.error) << row.text;
    }
  }
}

TEST(Governance, ParamsJson) {
  auto p = wire::from_json<GovernanceParams>(params_json(R"("1000000000000000000000000")"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(u128_to_string(p->bond_min_yocto.value), "1000000000000000000000000");
  EXPECT_EQ(p->slash_fraction_bps, 10000u);
  EXPECT_EQ(p->max_attestation_age_secs, 300u);
  EXPECT_EQ(*wire::from_json<GovernanceParams>(wire::to_json(*p)), *p);

  struct Row {
    std::string json;
    const char* error;
  };
  const Row rows[] = {
      {params_json("1000000000000000000000000"), ""},
      {params_json("42"), "invalid type: integer `42`, expected a string"},
      {params_json(R"("1")", "4294967296"), ""},
      {R"({"bond_min_yocto":"1","slash_fraction_bps":1,"unbond_delay_secs":1,"drop_grace_secs":1,)"
       R"("max_attestation_age_secs":1})",
       "missing field `account_cap_gpu_ms`"},
      {R"(["1",1,1,1,1])", ""},
      {params_json(R"("1")") + " x", ""},
  };
  for (const auto& row : rows) {
    auto got = wire::from_json<GovernanceParams>(row.json);
    ASSERT_FALSE(got) << row.json;
    if (*row.error) {
      EXPECT_EQ(got.error().text, row.error);
    }
  }
  auto arr = wire::from_json<GovernanceParams>(R"(["7",1,2,3,4,"5"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->drop_grace_secs, 3u);
  auto extra = wire::from_json<GovernanceParams>(params_json(R"("1")").insert(1, R"("new":[1],)"));
  EXPECT_TRUE(extra) << extra.error().message();
}

TEST(Governance, UnitEnumerations) {
  EXPECT_EQ(*wire::from_json<Backend>(R"("cuda")"), Backend::kCuda);
  EXPECT_FALSE(wire::from_json<Backend>(R"("CUDA")"));
  EXPECT_EQ(*wire::from_json<AttestationRoot>(R"("intel_tdx")"), AttestationRoot::kIntelTdx);
  EXPECT_EQ(*wire::from_json<AttestationRoot>(R"({"intel_tdx": null})"),
            AttestationRoot::kIntelTdx);
  EXPECT_EQ(wire::to_json(FundingSource::kThirdPartySponsor), R"("third_party_sponsor")");
  const std::vector<uint8_t> three{3}, five{5};
  EXPECT_EQ(wire::decode<Backend>(three).error().message(), "Unexpected variant tag: 3");
  EXPECT_EQ(*wire::decode<AttestationRoot>(three), AttestationRoot::kStub);
  EXPECT_EQ(wire::decode<AttestationRoot>(five).error().message(), "Unexpected variant tag: 5");
  EXPECT_EQ(debug_name(AttestationRoot::kAppleAppAttest), "AppleAppAttest");
  EXPECT_EQ(wire::debug(FundingSource::kSelfPrepay), "SelfPrepay");
}

}  // namespace
}  // namespace quorvane::protocol

#include "cli/coordinator_verb.h"

#include <gtest/gtest.h>

#include "home/test_env.h"

namespace quorvane::cli {
namespace {

using home::testing::ScopedEnv;

TEST(EnvU64Secs, OnlyPositiveWholeSeconds) {
  const char* kVar = "QUORVANE_TEST_SECS";
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"30", 30},
      {"+30", 30},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {" 30", std::nullopt},
      {"30 ", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& [text, expected] : cases) {
    ScopedEnv env(kVar, text);
    EXPECT_EQ(env_u64_secs(kVar), expected) << text;
  }
  ScopedEnv unset(kVar, nullptr);
  EXPECT_EQ(env_u64_secs(kVar), std::nullopt);
}

}  // namespace
}  // namespace quorvane::cli

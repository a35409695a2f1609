#include "protocol/kernel_execution.h"

#include <gtest/gtest.h>

#include <functional>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

using Kind = KernelExecutionConfigError::Kind;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

KernelSelection sel(std::string cap, std::string_view params = "") {
  return KernelSelection{std::move(cap), std::nullopt, bytes(params)};
}

TEST(KernelSelection, ParamsMustBeCanonical) {
  struct Row {
    std::string capability;
    std::string params;
    std::optional<Kind> want;
  } rows[] = {
      {"matmul", "", std::nullopt},
      {"matmul", R"({"a":1,"b":2})", std::nullopt},
      {"matmul", R"({"b":2,"a":1})", Kind::kNonCanonicalParams},
      {"matmul", R"({"a": 1,"b":2})", Kind::kNonCanonicalParams},
      {"matmul", " {\"a\":1}", Kind::kNonCanonicalParams},
      {"matmul", "1.50", Kind::kNonCanonicalParams},
      {"matmul", "1.5", std::nullopt},
      {"matmul", "100.0", std::nullopt},
      {"matmul", "1e2", Kind::kNonCanonicalParams},
      {"matmul", R"({"a":[{"d":1,"c":2}]})", Kind::kNonCanonicalParams},
      {"matmul", R"({"a":1,"a":1})", Kind::kNonCanonicalParams},
      {"matmul", "abc", Kind::kInvalidParamsJson},
      {"matmul", "{", Kind::kInvalidParamsJson},
      {"matmul", "\"\xff\"", Kind::kInvalidParamsJson},
      {"", "abc", Kind::kEmptyCapability},
      {" ", "", std::nullopt},  // white space counts as a name
  };
  for (const Row& row : rows) {
    auto r = sel(row.capability, row.params).validate();
    if (!row.want) {
      EXPECT_TRUE(r) << row.params << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << row.params;
    EXPECT_EQ(r.error().kind, *row.want) << row.params;
    if (*row.want != Kind::kEmptyCapability) {
      EXPECT_EQ(r.error().capability, row.capability);
    }
  }
  EXPECT_EQ(sel("mm", "abc").validate().error().message(),
            "kernel override params for `mm` are not valid JSON");
  EXPECT_EQ(sel("mm", R"({"b":1,"a":2})").validate().error().message(),
            "kernel override params for `mm` are not canonical JSON (compact, sorted keys)");
  EXPECT_EQ(sel("").validate().error().message(), "kernel override has an empty capability name");
}

KernelExecutionConfig config(size_t overrides, size_t hashes) {
  KernelExecutionConfig c;
  c.kernel_overrides.assign(overrides, sel("k", "{}"));
  c.revoked_kernel_hashes.assign(hashes, std::string(64, 'f'));
  return c;
}

TEST(KernelExecutionConfig, LimitsAndOrder) {
  struct Row {
    const char* what;
    std::function<KernelExecutionConfig()> make;
    std::optional<KernelExecutionConfigError> want;
    const char* text = "";
  };
  const Row rows[] = {
      {"empty", [] { return KernelExecutionConfig{}; }, std::nullopt},
      {"32 overrides", [] { return config(32, 0); }, std::nullopt},
      {"33 overrides", [] { return config(33, 0); },
       KernelExecutionConfigError{.kind = Kind::kTooManyOverrides, .count = 33, .max = 32},
       "kernel override list has 33 entries, exceeding the cap of 32"},
      {"4096 hashes", [] { return config(0, 4096); }, std::nullopt},
      {"4097 hashes", [] { return config(0, 4097); },
       KernelExecutionConfigError{.kind = Kind::kTooManyRevokedHashes, .count = 4097, .max = 4096},
       "revoked-kernel deny-list has 4097 entries, exceeding the cap of 4096"},
      {"overrides before hashes",
       [] {
         auto c = config(33, 1);
         c.revoked_kernel_hashes[0] = "x";
         return c;
       },
       KernelExecutionConfigError{.kind = Kind::kTooManyOverrides, .count = 33, .max = 32}},
      {"selection before hashes",
       [] {
         auto c = config(2, 1);
         c.kernel_overrides[1] = sel("bad", "{ }");
         c.revoked_kernel_hashes[0] = "x";
         return c;
       },
       KernelExecutionConfigError{.kind = Kind::kNonCanonicalParams, .capability = "bad"}},
      {"63-char hash",
       [] {
         auto c = config(0, 3);
         c.revoked_kernel_hashes[1] = std::string(63, 'a');
         return c;
       },
       KernelExecutionConfigError{.kind = Kind::kMalformedRevokedHash, .index = 1, .len = 63},
       "revoked-kernel deny-list entry #1 (len 63) is not a canonical 64-char lowercase-hex "
       "sha256"},
      {"upper-case hash",
       [] {
         auto c = config(0, 1);
         c.revoked_kernel_hashes[0][10] = 'A';
         return c;
       },
       KernelExecutionConfigError{.kind = Kind::kMalformedRevokedHash, .index = 0, .len = 64}},
  };
  for (const Row& row : rows) {
    auto r = row.make().validate();
    if (!row.want) {
      EXPECT_TRUE(r) << row.what << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << row.what;
    EXPECT_EQ(r.error(), *row.want) << row.what << ": " << r.error().debug();
    if (*row.text) {
      EXPECT_EQ(r.error().message(), row.text);
    }
  }
}

TEST(KernelExecutionConfig, ReplacingTheDenyList) {
  auto c = config(1, 2);
  auto d = KernelExecutionConfig::with_revoked_kernel_hashes(c, {"not-checked"});
  EXPECT_EQ(d.revoked_kernel_hashes, std::vector<std::string>{"not-checked"});
  EXPECT_EQ(d.kernel_overrides, c.kernel_overrides);
  EXPECT_FALSE(d.validate());
}

TEST(KernelExecutionConfig, BinaryForm) {
  KernelExecutionConfig c;
  c.kernel_overrides = {KernelSelection{"ab", std::string("h"), {0xff, 0x00}}};
  const std::vector<uint8_t> want = {1, 0, 0,   0, 2, 0, 0, 0,    'a', 'b', 1, 1, 0,
                                     0, 0, 'h', 2, 0, 0, 0, 0xff, 0,   0,   0, 0, 0};
  // params are raw bytes: not UTF-8 and still read back.
  EXPECT_EQ(*wire::encode(c), want);
  EXPECT_EQ(*wire::decode<KernelExecutionConfig>(want), c);
  EXPECT_EQ(wire::encoded_len(c), want.size());

  // Decoding applies no limits.
  auto big = config(33, 0);
  EXPECT_EQ(*wire::decode<KernelExecutionConfig>(*wire::encode(big)), big);

  auto bad = want;
  bad[10] = 2;  // artifact_hash presence byte
  EXPECT_EQ(wire::decode<KernelExecutionConfig>(bad).error().message(),
            "Invalid Option representation: 2. The first byte must be 0 or 1");
  bad = want;
  bad.pop_back();
  EXPECT_EQ(wire::decode<KernelExecutionConfig>(bad).error().message(),
            "Unexpected length of input");
}

TEST(KernelExecutionConfig, JsonForm) {
  KernelExecutionConfig c;
  c.kernel_overrides = {sel("mm", "{}")};
  const std::string text = wire::to_json(c);
  EXPECT_EQ(
      text,
      R"({"kernel_overrides":[{"capability":"mm","artifact_hash":null,"params":[123,125]}]})");
  EXPECT_EQ(*wire::from_json<KernelExecutionConfig>(text), c);
  c.revoked_kernel_hashes = {std::string(64, 'e')};
  EXPECT_EQ(*wire::from_json<KernelExecutionConfig>(wire::to_json(c, true)), c);
  EXPECT_NE(wire::to_json(c).find("\"revoked_kernel_hashes\":["), std::string::npos);

  auto read = wire::from_json<KernelExecutionConfig>(
      R"({"other": 1, "kernel_overrides": [{"params": [], "capability": "x", "more": true}]})");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->kernel_overrides[0], sel("x"));
  EXPECT_TRUE(read->revoked_kernel_hashes.empty());

  struct Refused {
    const char* text;
    const char* error;
  } refused[] = {
      {R"({"revoked_kernel_hashes": []})", "missing field `kernel_overrides`"},
      {R"({"kernel_overrides": [{"params": []}]})", "missing field `capability`"},
      {R"({"kernel_overrides": [{"capability": "x"}]})", "missing field `params`"},
      {R"({"kernel_overrides": [], "kernel_overrides": []})", "duplicate field `kernel_overrides`"},
      {R"({"kernel_overrides": [{"capability": "x", "params": [256]}]})", ""},
      {R"({"kernel_overrides": [{"capability": "x", "params": [-1]}]})", ""},
      {R"({"kernel_overrides": [{"capability": 5, "params": []}]})", ""},
      {R"({"kernel_overrides": {}})", ""},
  };
  for (const auto& r : refused) {
    auto got = wire::from_json<KernelExecutionConfig>(r.text);
    ASSERT_FALSE(got) << r.text;
    if (*r.error) {
      EXPECT_EQ(got.error().text, r.error) << r.text;
    }
  }
}

TEST(KernelExecutionConfig, DebugShowsParamsLength) {
  KernelSelection s{"mm", std::nullopt, bytes(R"({"tile":64})")};
  EXPECT_EQ(wire::debug(s),
            R"(KernelSelection { capability: "mm", artifact_hash: None, params_len: 11 })");
}

}  // namespace
}  // namespace quorvane::protocol

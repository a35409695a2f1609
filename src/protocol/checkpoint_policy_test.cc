#include "protocol/checkpoint_policy.h"

#include <gtest/gtest.h>

#include <vector>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

CheckpointPolicy with_tokens() {
  return {100, "s3://ckpt/job-1/", "https://coord.example:8443", "gw-secret-4f2a",
          "chunk-secret-9c1b"};
}

TEST(CheckpointPolicy, EveryKeyIsOptionalAndAlwaysWritten) {
  struct Case {
    const char* text;
    CheckpointPolicy want;
  } cases[] = {
      {"{}", {}},
      {R"({"flush_every_steps": null})", {}},
      {R"({"gateway_url": "http://a", "unknown": [1, 2], "flush_every_steps": 5})",
       {5, std::nullopt, "http://a"}},
  };
  for (const Case& c : cases) {
    auto r = wire::from_json<CheckpointPolicy>(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  EXPECT_EQ(wire::to_json(CheckpointPolicy{}),
            R"({"flush_every_steps":null,"store_uri_prefix":null,"gateway_url":null,)"
            R"("gateway_token":null,"chunk_token":null})");
  for (const char* bad : {R"({"chunk_token": "a", "chunk_token": "b"})",
                          R"({"flush_every_steps": -1})", R"({"gateway_url": 3})"}) {
    EXPECT_FALSE(wire::from_json<CheckpointPolicy>(bad)) << bad;
  }
  EXPECT_EQ(
      wire::from_json<CheckpointPolicy>(R"({"chunk_token": "a", "chunk_token": "b"})").error().text,
      "duplicate field `chunk_token`");
}

TEST(CheckpointPolicy, DebugNeverShowsTokens) {
  const CheckpointPolicy p = with_tokens();
  const std::string d = wire::debug(p);
  EXPECT_EQ(d, R"(CheckpointPolicy { flush_every_steps: Some(100), store_uri_prefix: )"
               R"(Some("s3://ckpt/job-1/"), gateway_url: Some("https://coord.example:8443"), )"
               R"(gateway_token: Some(<redacted>), chunk_token: Some(<redacted>) })");
  EXPECT_EQ(wire::debug(p, true).find("secret"), std::string::npos);
  EXPECT_EQ(wire::debug(p.without_tokens()),
            R"(CheckpointPolicy { flush_every_steps: Some(100), store_uri_prefix: )"
            R"(Some("s3://ckpt/job-1/"), gateway_url: Some("https://coord.example:8443"), )"
            R"(gateway_token: None, chunk_token: None })");
}

TEST(CheckpointPolicy, StoredFormHoldsNoTokens) {
  const CheckpointPolicy p = with_tokens();
  const std::string stored = wire::to_json(p.without_tokens());
  EXPECT_EQ(stored.find("secret"), std::string::npos);
  EXPECT_NE(stored.find(R"("gateway_token":null,"chunk_token":null)"), std::string::npos);
  auto back = wire::from_json<CheckpointPolicy>(stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->flush_every_steps, 100u);
  EXPECT_EQ(back->gateway_url, p.gateway_url);
  EXPECT_FALSE(back->gateway_token || back->chunk_token);
  // The node's copy keeps its tokens, and a stored record that still holds
  // tokens reads as it is.
  EXPECT_EQ(*wire::from_json<CheckpointPolicy>(wire::to_json(p)), p);
  EXPECT_EQ(*wire::decode<CheckpointPolicy>(*wire::encode(p)), p);
}

TEST(CheckpointPolicy, BinaryRefusals) {
  using V = std::vector<uint8_t>;
  struct Case {
    V bytes;
    const char* error;
  } cases[] = {
      {V{0, 0, 0, 0, 2}, "Invalid Option representation: 2. The first byte must be 0 or 1"},
      {V{0, 0, 0, 0}, "Unexpected length of input"},
      {V{1, 100, 0, 0, 0}, "Unexpected length of input"},
      {V{0, 1, 2, 0, 0, 0, 'a'}, "Unexpected length of input"},
      {V{0, 0, 0, 0, 0, 0}, "Not all bytes read"},
  };
  for (const Case& c : cases) {
    auto r = wire::decode<CheckpointPolicy>(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto bad_utf8 = wire::decode<CheckpointPolicy>(V{0, 1, 2, 0, 0, 0, 0xc3, 0x28, 0, 0, 0});
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().kind, wire::ErrorKind::kInvalidUtf8);
}

}  // namespace
}  // namespace quorvane::protocol

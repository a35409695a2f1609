#include "protocol/hold_messages.h"

#include <gtest/gtest.h>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

ServingSourceIdentity sound_identity() {
  ServingSourceIdentity id;
  id.root.fill(0xee);
  id.config_json = R"({"model_type":"llama"})";
  ServingChunk c;
  c.len = 100;
  id.blocks = {{c}};
  id.revision = std::string(40, 'a');
  id.artifact_bytes = 150;
  id.hub = ServingHub{"org/name", {{"model.safetensors", 100}}};
  return id;
}

HoldOrder sound_order() {
  HoldOrder o;
  o.hold = *JobId::parse("11111111-2222-4333-8444-555555555555");
  o.identity = sound_identity();
  o.arch_spec_json = R"({"num_blocks":2})";
  o.key.bytes.fill(0x42);
  o.shard_key = ShardKeySubmitter{{}, {}, std::vector<uint8_t>(48, 0x99)};
  o.gateway_url = "https://gateway.example/chunks";
  o.chunk_token = "tok-SECRET-123";
  return o;
}

TEST(HoldOrder, SoundOrderRoundTrips) {
  ASSERT_TRUE(sound_order().validate().has_value()) << sound_order().validate().error().message();
  HoldModel m = sound_order();
  auto bytes = wire::encode(m);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ((*bytes)[0], 0);
  EXPECT_EQ(bytes->size(), *wire::checked_encoded_len(m));
  auto back = wire::decode<HoldModel>(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, m);
  HoldModel copy = *back;  // deep copy: nothing shared
  std::get<HoldOrder>(copy).chunk_token[0] = 'X';
  EXPECT_NE(copy, *back);
}

TEST(HoldOrder, LimitsAndWhichRefusalComesFirst) {
  using K = HoldOrderError::Kind;
  struct Case {
    const char* name;
    void (*set)(HoldOrder&);
    std::optional<K> kind;  // nullopt: accepted
    size_t len, max;
    std::string message;
  };
  const Case cases[] = {
      {"arch spec at the limit", [](HoldOrder& o) { o.arch_spec_json.assign(65536, 'a'); },
       std::nullopt, 0, 0, ""},
      {"arch spec one over", [](HoldOrder& o) { o.arch_spec_json.assign(65537, 'a'); },
       K::kArchSpec, 65537, 65536, "the hold's arch spec is 65537 bytes (at most 65536)"},
      {"gateway URL at the limit", [](HoldOrder& o) { o.gateway_url.assign(2048, 'u'); },
       std::nullopt, 0, 0, ""},
      {"gateway URL one over", [](HoldOrder& o) { o.gateway_url.assign(2049, 'u'); },
       K::kGatewayUrl, 2049, 2048, "the hold's gateway URL is 2049 bytes (at most 2048)"},
      {"chunk token at the limit", [](HoldOrder& o) { o.chunk_token.assign(256, 't'); },
       std::nullopt, 0, 0, ""},
      {"chunk token one over", [](HoldOrder& o) { o.chunk_token.assign(257, 't'); },
       K::kChunkToken, 257, 256, "the hold's chunk token is 257 bytes (at most 256)"},
      {"bytes, not characters",
       [](HoldOrder& o) {
         o.chunk_token.clear();
         for (int i = 0; i < 129; ++i) o.chunk_token += "\xc3\xa9";  // 129 characters
       },
       K::kChunkToken, 258, 256, "the hold's chunk token is 258 bytes (at most 256)"},
      {"gateway URL and chunk token over: the URL is reported",
       [](HoldOrder& o) {
         o.gateway_url.assign(3000, 'u');
         o.chunk_token.assign(300, 't');
       },
       K::kGatewayUrl, 3000, 2048, "the hold's gateway URL is 3000 bytes (at most 2048)"},
      {"identity first, before every length",
       [](HoldOrder& o) {
         o.identity.blocks.clear();
         for (int i = 0; i < 1025; ++i) o.identity.blocks.push_back({ServingChunk{1, {}}});
         o.arch_spec_json.assign(70000, 'a');
       },
       K::kIdentity, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = sound_order();
    c.set(o);
    auto r = o.validate();
    if (!c.kind) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, *c.kind);
    if (*c.kind == K::kIdentity) {
      EXPECT_EQ(r.error().identity.kind, ServingSourceIdentityError::Kind::kTooManyBlocks);
      EXPECT_EQ(r.error().message(),
                "the hold's serving source identity: " + r.error().identity.message());
      continue;
    }
    EXPECT_EQ(r.error().len, c.len);
    EXPECT_EQ(r.error().max, c.max);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(HoldModel, TooSmallAndTags) {
  HoldModel m = TooSmall{2, 3, 4, 5, 6, 7};
  auto bytes = *wire::encode(m);
  EXPECT_EQ(bytes.size(), 45u);
  EXPECT_EQ(bytes[0], 1);
  auto back = wire::decode<HoldModel>(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);
  bytes[0] = 2;
  auto bad = wire::decode<HoldModel>(bytes);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, wire::ErrorKind::kBadTag);
  EXPECT_EQ(wire::debug(m),
            "TooSmall(TooSmall { stages: 2, device_need: 3, total_need: 4, device_budget: 5, "
            "total_budget: 6, physical_bytes: 7 })");
}

TEST(HoldModel, LogFormOfAnOrder) {
  const std::string text = wire::debug(HoldModel{sound_order()});
  EXPECT_EQ(text.rfind("Hold(HoldOrder {", 0), 0u) << text;
  for (const char* want : {"arch_spec_json_len: 16", "gateway_url_len: 30", "chunk_token_len: 14",
                           "hold: ", "identity: ", "weights: ", "key: "})
    EXPECT_NE(text.find(want), std::string::npos) << want << " in " << text;
  EXPECT_NE(text.find(", .. })"), std::string::npos) << text;
  for (const char* never : {"SECRET", "gateway.example", "num_blocks", "153", "shard_key"})
    EXPECT_EQ(text.find(never), std::string::npos) << never << " in " << text;
}

TEST(HoldModelStatus, SizesAndBounds) {
  const JobId hold = *JobId::parse("11111111-2222-4333-8444-555555555555");
  struct Case {
    const char* name;
    HoldState state;
    size_t size;
  };
  const Case cases[] = {
      {"Progress, Build", HoldProgress{HoldPhase::kBuild, 10, 20}, 34},
      {"NeedsConsent", HoldNeedsConsent{1, 2}, 33},
      {"Ready", Blake3Digest{}, 49},
      {"Refused, the last LaneRefusal", LaneRefusal::kBuild, 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HoldModelStatus s{hold, c.state};
    auto bytes = *wire::encode(s);
    EXPECT_EQ(bytes.size(), c.size);
    EXPECT_EQ(*wire::checked_encoded_len(s), c.size);
    auto back = wire::decode<HoldModelStatus>(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, s);
  }
  struct Bad {
    const char* name;
    HoldState state;
    size_t at;
    uint8_t byte;
  };
  const Bad bad[] = {
      {"state tag 4", LaneRefusal::kBuild, 16, 4},
      {"HoldPhase 2", HoldProgress{}, 17, 2},
      {"LaneRefusal 13", LaneRefusal::kBuild, 17, 13},
  };
  for (const auto& b : bad) {
    auto bytes = *wire::encode(HoldModelStatus{hold, b.state});
    bytes[b.at] = b.byte;
    auto r = wire::decode<HoldModelStatus>(bytes);
    ASSERT_FALSE(r.has_value()) << b.name;
    EXPECT_EQ(r.error().kind, wire::ErrorKind::kBadTag) << b.name;
  }
  const std::string text = wire::debug(HoldModelStatus{hold, HoldProgress{HoldPhase::kFetch, 1, 2}});
  EXPECT_NE(text.find("Fetch"), std::string::npos) << text;
  EXPECT_NE(text.find("done_bytes: 1"), std::string::npos) << text;
}

}  // namespace
}  // namespace quorvane::protocol

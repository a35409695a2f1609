#include "protocol/save_identity.h"

#include <gtest/gtest.h>

#include <string>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

std::string repeat(char c, size_t n) { return std::string(n, c); }

std::array<uint8_t, 32> counting_bytes() {
  std::array<uint8_t, 32> b{};
  for (size_t i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(0xa0 + i);
  return b;
}

TEST(SaveIdentity, HexTextRules) {
  const std::string lower = internal::hex32(counting_bytes());
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    std::string text;
    bool ok;
  } rows[] = {
      {lower, true},
      {upper, true},
      {lower.substr(0, 63), false},
      {lower + "0", false},
      {lower.substr(0, 63) + "g", false},
      {" " + lower.substr(1), false},
      {"", false},
  };
  for (const Row& row : rows) {
    auto o = ObjectDigest::from_hex(row.text);
    auto s = SaveIdentity::from_hex(row.text);
    ASSERT_EQ(o.has_value(), row.ok) << row.text;
    ASSERT_EQ(s.has_value(), row.ok) << row.text;
    if (row.ok) {
      EXPECT_EQ(o->bytes, counting_bytes());
      EXPECT_EQ(s->to_hex(), lower);
    } else {
      EXPECT_EQ(o.error().message(), "an object digest is 64 hex digits");
      EXPECT_EQ(s.error().message(), "a save identity is 64 hex digits");
    }
  }
}

TEST(SaveIdentity, JsonReadersPerType) {
  const std::string lower = repeat('a', 64);
  const std::string upper = repeat('A', 64);
  const std::string quoted_upper = "\"" + upper + "\"";
  EXPECT_EQ(wire::from_json<ObjectDigest>(quoted_upper)->to_hex(), lower);
  EXPECT_EQ(wire::from_json<SaveIdentity>(quoted_upper)->to_hex(), lower);
  auto b = wire::from_json<Blake3Digest>(quoted_upper);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text, "a BLAKE3 digest is 64 lower-case hex digits");
  EXPECT_EQ(wire::from_json<Blake3Digest>("\"" + lower + "\"")->to_hex(), lower);

  // Arrays of BLAKE3 digests refuse as a whole.
  auto list = wire::from_json<std::vector<Blake3Digest>>("[\"" + lower + "\", \"" + upper + "\"]");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text, "a BLAKE3 digest is 64 lower-case hex digits");

  struct Row {
    std::string text;
    std::string object_error;
    std::string save_error;
  } rows[] = {
      {"\"" + repeat('0', 63) + "\"", "an object digest is 64 hex digits",
       "a save identity is 64 hex digits"},
      {"\"" + repeat('0', 63) + "g\"", "an object digest is 64 hex digits",
       "a save identity is 64 hex digits"},
      {"5", "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string"},
  };
  for (const Row& row : rows) {
    auto o = wire::from_json<ObjectDigest>(row.text);
    ASSERT_FALSE(o) << row.text;
    EXPECT_EQ(o.error().text, row.object_error);
    auto s = wire::from_json<SaveIdentity>(row.text);
    ASSERT_FALSE(s) << row.text;
    EXPECT_EQ(s.error().text, row.save_error);
  }
}

TEST(SaveIdentity, DebugForms) {
  const auto b = counting_bytes();
  const std::string hex = internal::hex32(b);
  EXPECT_EQ(wire::debug(ObjectDigest::from_bytes(b)), "ObjectDigest(" + hex + ")");
  EXPECT_EQ(wire::debug(Blake3Digest::from_bytes(b)), "Blake3Digest(" + hex + ")");
  EXPECT_EQ(wire::debug(SaveIdentity::from_bytes(b)), "SaveIdentity(" + hex + ")");
  EXPECT_EQ(wire::debug(ObjectFormat::kPlaintextArtifact), "PlaintextArtifact");
}

ObjectWritten sample_receipt() {
  ObjectWritten w;
  w.job_id = JobId::from_bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  w.stage_index = 2;
  w.replica_index = 1;
  w.uri = "jobs/x/stage-2.bin";
  w.digest = ObjectDigest::from_bytes(counting_bytes());
  w.len = 4096;
  return w;
}

TEST(ObjectWritten, BinaryLayoutAndRoundTrip) {
  ObjectWritten w = sample_receipt();
  auto bytes = *wire::encode(w);
  // 16 + 4 + 4 + (4 + 18) + 32 + 8 + 1
  ASSERT_EQ(bytes.size(), 87u);
  EXPECT_EQ(bytes.back(), 0);
  EXPECT_EQ(bytes[bytes.size() - 9], 0x00);  // len 4096 = 00 10 00 ...
  EXPECT_EQ(bytes[bytes.size() - 8], 0x10);
  EXPECT_EQ(*wire::decode<ObjectWritten>(bytes), w);

  w.sibling = ObjectDigest::from_bytes(counting_bytes());
  bytes = *wire::encode(w);
  ASSERT_EQ(bytes.size(), 87u + 32u);
  EXPECT_EQ(bytes[86], 1);
  EXPECT_EQ(bytes.back(), 0xa0 + 31);
  EXPECT_EQ(*wire::decode<ObjectWritten>(bytes), w);
  EXPECT_EQ(wire::encoded_len(w), bytes.size());

  // Short input and a bad option byte are refused.
  bytes.pop_back();
  EXPECT_EQ(wire::decode<ObjectWritten>(bytes).error().message(), "Unexpected length of input");
  bytes = *wire::encode(sample_receipt());
  bytes.back() = 2;
  EXPECT_EQ(wire::decode<ObjectWritten>(bytes).error().message(),
            "Invalid Option representation: 2. The first byte must be 0 or 1");
}

TEST(ObjectWritten, DebugNamesFieldsInOrder) {
  const std::string d = wire::debug(sample_receipt());
  size_t at = 0;
  for (const char* name :
       {"job_id", "stage_index", "replica_index", "uri", "digest", "len", "sibling"}) {
    const size_t p = d.find(std::string(name) + ": ", at);
    ASSERT_NE(p, std::string::npos) << name << " in " << d;
    at = p;
  }
  EXPECT_NE(d.find("ObjectDigest(a0a1"), std::string::npos) << d;
}

TEST(PrunedSaveVersions, JsonMap) {
  const std::string id = repeat('c', 64);
  auto m = wire::from_json<PrunedSaveVersions>(R"({"beta": {"12": ")" + id + R"(", "3": ")" + id +
                                               R"("}, "alpha": {}})");
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->size(), 2u);
  EXPECT_TRUE(m->at("alpha").empty());
  EXPECT_EQ(m->at("beta").begin()->first, 3u);  // numeric order, not text order
  EXPECT_EQ(wire::to_json(*m), R"({"alpha":{},"beta":{"3":")" + id + R"(","12":")" + id + "\"}}");
  EXPECT_TRUE(wire::from_json<PrunedSaveVersions>("{}"));

  struct Row {
    std::string text;
    std::string error;  // empty: any refusal
  } rows[] = {
      {R"({"n": {"-1": ")" + id + "\"}}", ""},
      {R"({"n": {"1.5": ")" + id + "\"}}", ""},
      {R"({"n": {"18446744073709551616": ")" + id + "\"}}", ""},
      {R"({"n": {"1": "xyz"}})", "a save identity is 64 hex digits"},
      {R"({"n": {"1": 5}})", ""},
      {R"({"n": []})", ""},
      {R"([])", ""},
  };
  for (const Row& row : rows) {
    auto r = wire::from_json<PrunedSaveVersions>(row.text);
    ASSERT_FALSE(r) << row.text;
    if (!row.error.empty()) {
      EXPECT_EQ(r.error().text, row.error) << row.text;
    }
  }
}

}  // namespace
}  // namespace quorvane::protocol

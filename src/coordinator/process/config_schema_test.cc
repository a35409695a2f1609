#include "coordinator/process/config_schema.h"

#include <gtest/gtest.h>

#include "coordinator/records/object_record.h"

namespace quorvane::coordinator {
namespace {

using config_schema::from_slice;

ObjectRecord sample(bool with_sibling) {
  ObjectRecord rec;
  rec.uri = "0d4c1f0e-8f61-4a8e-9a57-5d2b6f3c9e01/weights/best/v=3/stage=0/replica=1.bin";
  rec.digest.bytes.fill(0xab);
  rec.len = 4096;
  rec.writer = RecordWriter::node(0, 1);
  rec.seq = 9;
  if (with_sibling) {
    protocol::ObjectDigest s;
    s.bytes.fill(0x01);
    rec.sibling = s;
  }
  return rec;
}

std::string config_of(const ObjectRecord& rec) { return wire::to_json(rec); }

TEST(ConfigSchema, ObjectFormInAnyOrderWithExtraMembers) {
  ObjectRecord rec = sample(true);
  std::string text =
      "{\"note\": [1, {\"x\": null}], \"config\": " + config_of(rec) + ", \"schema_version\": 0}";
  auto back = from_slice<ObjectRecord>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, rec);
}

TEST(ConfigSchema, ArrayFormReadsTheSameRecord) {
  ObjectRecord rec = sample(false);
  auto a = from_slice<ObjectRecord>(" [0, " + config_of(rec) + "]\n");
  auto o = from_slice<ObjectRecord>(write_record_file(rec));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(o.has_value()) << o.error().message();
  EXPECT_EQ(*a, *o);
  EXPECT_EQ(*a, rec);
}

TEST(ConfigSchema, NewerSchemaIsRefusedWithItsMessage) {
  for (uint32_t v : {1u, 2u, 65535u}) {
    auto r = from_slice<ObjectRecord>("{\"schema_version\": " + std::to_string(v) +
                                      ", \"config\": {\"whatever\": true}}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "config record schema " + std::to_string(v) +
                                       " is newer than this build reads (0) — upgrade the "
                                       "coordinator");
  }
}

TEST(ConfigSchema, RefusalsTable) {
  ObjectRecord rec = sample(false);
  std::string cfg = config_of(rec);
  struct Case {
    std::string text;
    wire::ErrorKind kind;
    std::string needle;  // part of the message
  };
  const Case cases[] = {
      {"", wire::ErrorKind::kSyntax, "EOF"},
      {"  \n\t", wire::ErrorKind::kSyntax, "EOF"},
      {"{\"schema_version\": 0, \"config\": {\"uri\": }", wire::ErrorKind::kSyntax, "line 1"},
      // Malformed config is a syntax refusal even under a newer schema.
      {"{\"schema_version\": 2, \"config\": {\"a\" 1}}", wire::ErrorKind::kSyntax, "line 1"},
      {"42", wire::ErrorKind::kInvalidType, "expected struct Envelope"},
      {"\"text\"", wire::ErrorKind::kInvalidType, "expected struct Envelope"},
      {"{}", wire::ErrorKind::kMissingField, "missing field `schema_version`"},
      {"{\"config\": {}}", wire::ErrorKind::kMissingField, "missing field `schema_version`"},
      {"{\"schema_version\": 0}", wire::ErrorKind::kMissingField, "missing field `config`"},
      {"{\"schema_version\": 0, \"schema_version\": 0, \"config\": 1}",
       wire::ErrorKind::kDuplicateField, "duplicate field `schema_version`"},
      {"{\"schema_version\": 0, \"config\": " + cfg + ", \"config\": " + cfg + "}",
       wire::ErrorKind::kDuplicateField, "duplicate field `config`"},
      {"{\"schema_version\": 65536, \"config\": 1}", wire::ErrorKind::kInvalidValue, "65536"},
      {"{\"schema_version\": -1, \"config\": 1}", wire::ErrorKind::kInvalidValue, "-1"},
      {"{\"schema_version\": 0.5, \"config\": 1}", wire::ErrorKind::kInvalidType, ""},
      {"{\"schema_version\": \"0\", \"config\": 1}", wire::ErrorKind::kInvalidType, ""},
      {"[0]", wire::ErrorKind::kInvalidLength, "invalid length 1"},
      {"[0, " + cfg + ", 1]", wire::ErrorKind::kInvalidLength, "invalid length 3"},
      {"{\"schema_version\": 0, \"config\": " + cfg + "} x", wire::ErrorKind::kSyntax, "trailing"},
      // Conversion refusals carry no position.
      {"{\"schema_version\": 0, \"config\": null}", wire::ErrorKind::kInvalidType, ""},
  };
  for (const Case& c : cases) {
    auto r = from_slice<ObjectRecord>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text << " -> " << r.error().message();
    EXPECT_NE(r.error().message().find(c.needle), std::string::npos)
        << c.text << " -> " << r.error().message();
  }
}

TEST(ConfigSchema, VersionRangeIsCheckedBeforeTheVersion) {
  // 65536 is not a schema at all, so it is not "newer".
  auto r = from_slice<ObjectRecord>("{\"schema_version\": 65536, \"config\": {}}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().find("newer"), std::string::npos);
}

TEST(ConfigSchema, SiblingIsOptionalAndOtherFieldsRequired) {
  ObjectRecord rec = sample(false);
  std::string with_null = config_of(rec);
  const std::string_view kNull = ",\"sibling\":null";
  std::string cfg = with_null;
  ASSERT_NE(cfg.find(kNull), std::string::npos) << cfg;
  cfg.erase(cfg.find(kNull), kNull.size());
  auto absent = from_slice<ObjectRecord>("{\"schema_version\":0,\"config\":" + cfg + "}");
  ASSERT_TRUE(absent.has_value()) << absent.error().message();
  EXPECT_FALSE(absent->sibling.has_value());

  auto null_sibling =
      from_slice<ObjectRecord>("{\"schema_version\":0,\"config\":" + with_null + "}");
  ASSERT_TRUE(null_sibling.has_value()) << null_sibling.error().message();
  EXPECT_FALSE(null_sibling->sibling.has_value());

  std::string no_seq = cfg;
  size_t at = no_seq.find(",\"seq\":9");
  ASSERT_NE(at, std::string::npos) << cfg;
  no_seq.erase(at, std::string_view(",\"seq\":9").size());
  auto refused = from_slice<ObjectRecord>("{\"schema_version\":0,\"config\":" + no_seq + "}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "missing field `seq`");
}

}  // namespace
}  // namespace quorvane::coordinator

#include "coordinator/records/object_record.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::coordinator {
namespace {

constexpr std::string_view kJob = "0f0e0d0c-0b0a-4908-8706-050403020100";

protocol::ObjectDigest digest_of(uint8_t b) {
  protocol::ObjectDigest d;
  d.bytes.fill(b);
  return d;
}

TEST(RecordPathTest, NamedBySha256OfTheKey) {
  auto a = record_path("/base/j", "a/stage=0/replica=0/epoch=1/step=2.bin");
  EXPECT_EQ(a, record_path("/base/j", "a/stage=0/replica=0/epoch=1/step=2.bin"));
  EXPECT_NE(a, record_path("/base/j", "a/stage=0/replica=0/epoch=1/step=3.bin"));
  // SHA-256 of "abc".
  EXPECT_EQ(record_path("/d", "abc"),
            std::filesystem::path(
                "/d/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.json"));
}

TEST(RecordFileTest, RoundTripsBothWriters) {
  for (const RecordWriter& w : {RecordWriter::coordinator(), RecordWriter::node(2, 5)}) {
    ObjectRecord rec{"k/x.bin", digest_of(0xab), 77, w, 9, digest_of(0x01)};
    auto back = read_record_file(write_record_file(rec));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, rec);
  }
}

TEST(RecordFileTest, WrittenForm) {
  ObjectRecord rec{"k", digest_of(0xab), 3, RecordWriter::node(1, 2), 4, std::nullopt};
  std::string text = write_record_file(rec);
  EXPECT_NE(text.find("\"schema_version\": 0"), std::string::npos) << text;
  EXPECT_NE(text.find("\"by\": \"node\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"stage\": 1"), std::string::npos) << text;
  EXPECT_LT(text.find("\"uri\""), text.find("\"digest\""));
  EXPECT_LT(text.find("\"seq\""), text.find("\"sibling\""));
}

std::string file_with(std::string_view config, int schema = 0) {
  return "{\"schema_version\": " + std::to_string(schema) + ", \"config\": " + std::string(config) +
         "}";
}

const std::string kHex64(64, 'a');

TEST(RecordFileTest, ReadingRules) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
    std::string error_part;
  };
  const std::string base = "\"uri\": \"k\", \"digest\": \"" + kHex64 +
                           "\", \"len\": 1, \"writer\": {\"by\": \"coordinator\"}, \"seq\": 3";
  const std::vector<Case> cases = {
      {"sibling missing reads as none", file_with("{" + base + "}"), true, ""},
      {"unknown key ignored", file_with("{" + base + ", \"extra\": 1}"), true, ""},
      {"upper-case digest",
       file_with("{\"uri\": \"k\", \"digest\": \"" + std::string(64, 'A') +
                 "\", \"len\": 1, \"writer\": {\"by\": \"coordinator\"}, "
                 "\"seq\": 3}"),
       true, ""},
      {"63-digit digest",
       file_with("{\"uri\": \"k\", \"digest\": \"" + std::string(63, 'a') +
                 "\", \"len\": 1, \"writer\": {\"by\": \"coordinator\"}, "
                 "\"seq\": 3}"),
       false, ""},
      {"seq missing",
       file_with("{\"uri\": \"k\", \"digest\": \"" + kHex64 +
                 "\", \"len\": 1, \"writer\": {\"by\": \"coordinator\"}}"),
       false, ""},
      {"repeated key", file_with("{" + base + ", \"len\": 2}"), false, ""},
      {"newer schema", file_with("{" + base + "}", 1), false,
       "config record schema 1 is newer than this build reads (0) — upgrade the coordinator"},
      {"not json", "{", false, ""},
  };
  for (const auto& c : cases) {
    auto r = read_record_file(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r) {
      EXPECT_FALSE(r->sibling) << c.name;
      EXPECT_EQ(r->seq, 3u) << c.name;
    } else if (!c.error_part.empty()) {
      EXPECT_EQ(r.error(), c.error_part) << c.name;
    }
  }
}

TEST(RecordErrorTest, Messages) {
  EXPECT_EQ(RecordError::no_base().message(),
            "no state base to record object digests in (set the coordinator's state base)");
  EXPECT_EQ(RecordError::io("k/x.bin", IoError::other("disk gone")).message(),
            "record object digest for k/x.bin: disk gone");
  EXPECT_EQ(RecordError::load("shared", IoError::other("denied")).message(),
            "read object records of job shared: denied");
}

TEST(SavedNameTest, OfUri) {
  std::string job(kJob);
  std::string upper = job;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string uri;
    std::optional<SaveKind> kind;
    std::string name;
    uint64_t version;
  };
  const std::vector<Case> cases = {
      {job + "/weights/best/v=3/stage=0/replica=1.bin", SaveKind::kWeights, "best", 3},
      {job + "/adapters/tune/v=12/stage=2/replica=0.bin", SaveKind::kAdapters, "tune", 12},
      {upper + "/weights/best/v=3/stage=0/replica=1.bin", std::nullopt, "", 0},
      {"not-a-uuid/weights/best/v=3/stage=0/replica=1.bin", std::nullopt, "", 0},
      {job + "/stage=0/replica=0/epoch=1/step=2.bin", std::nullopt, "", 0},
      {job + "/weights/__resume__/e=1/step=2/stage=0/replica=0.bin", std::nullopt, "", 0},
      {"garbage", std::nullopt, "", 0},
  };
  for (const auto& c : cases) {
    auto got = SavedName::of_uri(c.uri);
    ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.uri;
    if (!got) continue;
    EXPECT_EQ(got->first.kind, *c.kind) << c.uri;
    EXPECT_EQ(got->first.name, c.name) << c.uri;
    EXPECT_EQ(got->first.job.to_string(), job) << c.uri;
    EXPECT_EQ(got->second, c.version) << c.uri;
  }
}

TEST(NamedObjectsTest, CopiesShareOneSet) {
  NamedObjects a;
  NamedObjects b = a;
  a.set({"x", "y"});
  EXPECT_EQ(b.get(), (std::set<std::string>{"x", "y"}));
  b.set({});
  EXPECT_TRUE(a.get().empty());
}

}  // namespace
}  // namespace quorvane::coordinator

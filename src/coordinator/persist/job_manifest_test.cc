#include "coordinator/persist/job_manifest.h"

#include <gtest/gtest.h>

#include <fstream>

#include "coordinator/persist/envelope.h"
#include "coordinator/persist/test_support.h"

namespace quorvane::coordinator {
namespace {
namespace fs = std::filesystem;
using protocol::JobId;
using testing::Runtime;
using testing::TempDir;

const JobId kId = *JobId::parse("0f0e0d0c-0b0a-4908-8706-050403020100");

TrainJob sample() {
  TrainJob job;
  job.job_id = kId;
  job.num_stages = 2;
  job.replicas_per_stage = 1;
  job.total_steps = 100;
  job.num_blocks = 24;
  job.layer_ranges = {{0, 12}, {12, 24}};
  job.trains = protocol::TrainsAdapter{8, 16.0f};
  return job;
}

std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_manifest(const fs::path& base, const std::string& text) {
  fs::create_directories(base / "jobs");
  std::ofstream(base / TrainJob::relative_path(kId), std::ios::binary) << text;
}

// A manifest body with `config` keys given by the test.
std::string manifest_with(const std::string& config_keys, int schema = 0) {
  return "{\"schema_version\": " + std::to_string(schema) + ", \"config\": {" + config_keys + "}}";
}

const std::string kRequired =
    "\"job_id\": \"0f0e0d0c-0b0a-4908-8706-050403020100\", \"owner_mode\": \"protocol\", "
    "\"num_stages\": 1, \"replicas_per_stage\": 1, \"total_steps\": 5, \"num_blocks\": 4, "
    "\"layer_ranges\": [[0, 4]]";

TEST(TrainJob, WritesThePrettyEnvelopeAndReadsItBack) {
  TempDir dir;
  ASSERT_TRUE(TrainJob::write_fenced(sample(), dir.path(), WriteFence{}).has_value());
  const fs::path p = dir.path() / "jobs" / "0f0e0d0c-0b0a-4908-8706-050403020100.json";
  EXPECT_EQ(text_of(p), R"({
  "schema_version": 0,
  "config": {
    "job_id": "0f0e0d0c-0b0a-4908-8706-050403020100",
    "owner_mode": "submitter",
    "beneficiary": null,
    "num_stages": 2,
    "replicas_per_stage": 1,
    "total_steps": 100,
    "num_blocks": 24,
    "layer_ranges": [
      [
        0,
        12
      ],
      [
        12,
        24
      ]
    ],
    "verified_owner": null,
    "opened_by": {
      "kind": "wallet"
    },
    "trains": {
      "kind": "adapter",
      "rank": 8,
      "alpha": 16.0
    }
  }
})");
  auto back = TrainJob::read_under(dir.path(), kId);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, sample());
}

TEST(TrainJob, AMissingManifestIsNothingOrNotFound) {
  TempDir dir;
  auto r = TrainJob::try_read_under(dir.path(), kId);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  auto n = TrainJob::read_under(dir.path(), kId);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().kind, TrainJob::Error::Kind::kNotFound);
  EXPECT_EQ(n.error().message,
            "job record jobs/0f0e0d0c-0b0a-4908-8706-050403020100.json not found");
}

TEST(TrainJob, ReadingRows) {
  struct Row {
    const char* name;
    std::string text;
    std::string error;  // empty: reads
  };
  const Row rows[] = {
      {"defaults for the optional keys",
       manifest_with(kRequired + ", \"trains\": {\"kind\": \"full\"}"), ""},
      {"an app opener",
       manifest_with(kRequired +
                     ", \"trains\": {\"kind\": \"full\"}, \"opened_by\": {\"kind\": \"app\", "
                     "\"app\": \"app.vyre\"}"),
       ""},
      {"no trains", manifest_with(kRequired), "missing field `trains`"},
      {"a repeated key",
       manifest_with(kRequired + ", \"num_blocks\": 4, \"trains\": {\"kind\": \"full\"}"),
       "duplicate field `num_blocks`"},
      {"an invalid account",
       manifest_with(kRequired + ", \"trains\": {\"kind\": \"full\"}, \"beneficiary\": \"Bad\""),
       "invalid VYRE account id `Bad`"},
      {"a newer schema", manifest_with(kRequired + ", \"trains\": {\"kind\": \"full\"}", 1),
       "config record schema 1 is newer than this build reads (0) \u2014 upgrade the coordinator"},
      {"no config", "{\"schema_version\": 0}", "missing field `config`"},
      {"not JSON", "{\"schema_version\": 0, ", "EOF"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    put_manifest(dir.path(), row.text);
    auto r = TrainJob::read_under(dir.path(), kId);
    if (row.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->beneficiary, std::nullopt);
      EXPECT_EQ(r->verified_owner, std::nullopt);
      EXPECT_EQ(r->owner_mode, protocol::OwnerMode::kProtocol);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().message.find(row.error), std::string::npos) << r.error().message;
    }
  }
  TempDir dir;
  put_manifest(dir.path(), manifest_with(kRequired + ", \"trains\": {\"kind\": \"full\"}"));
  EXPECT_EQ(TrainJob::read_under(dir.path(), kId)->opened_by, OpenedBy{OpenedByWallet{}});
}

TEST(TrainJob, AnUnreadableManifestIsToldApartFromAMissingOne) {
  TempDir dir;
  fs::create_directories(dir.path() / TrainJob::relative_path(kId));  // a directory in its place
  auto r = TrainJob::try_read_under(dir.path(), kId);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TrainJob::Error::Kind::kRead);
  EXPECT_EQ(r.error().message,
            "read job record " + (dir.path() / TrainJob::relative_path(kId)).string());
  ASSERT_TRUE(r.error().io.has_value());
}

TEST(TrainJob, AfterTheFenceClosesNothingIsWritten) {
  TempDir dir;
  Runtime rt;
  WriteFence fence;
  put_manifest(dir.path(), "old");
  rt.run(fence.close());
  auto r = TrainJob::write_fenced(sample(), dir.path(), fence);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TrainJob::Error::Kind::kStopped);
  EXPECT_EQ(r.error().message,
            "this coordinator is stopped and has freed its state base: its manifest writes nothing "
            "more");
  EXPECT_EQ(text_of(dir.path() / TrainJob::relative_path(kId)), "old");
}

TEST(TrainJob, AManifestOfANewerSchemaIsNeverOverwritten) {
  TempDir dir;
  const std::string newer = manifest_with(kRequired + ", \"trains\": {\"kind\": \"full\"}", 3);
  put_manifest(dir.path(), newer);
  auto r = TrainJob::write_fenced(sample(), dir.path(), WriteFence{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TrainJob::Error::Kind::kNewerSchema);
  EXPECT_EQ(text_of(dir.path() / TrainJob::relative_path(kId)), newer);
}

TEST(TrainJob, TheWriteIsDurableAndCreatesTheJobsDirectory) {
  TempDir dir;
  testing::SyncProbe probe;
  ASSERT_TRUE(TrainJob::write_fenced(sample(), dir.path() / "base", WriteFence{}).has_value());
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "base" / TrainJob::relative_path(kId)));
  EXPECT_EQ(probe.full.load(), 1u);  // the manifest itself
  EXPECT_GE(probe.dir.load(), 2u);   // the new directories and the rename
  // Nothing but the manifest is left in "jobs".
  EXPECT_EQ(
      std::distance(fs::directory_iterator(dir.path() / "base" / "jobs"), fs::directory_iterator()),
      1);
}

}  // namespace
}  // namespace quorvane::coordinator

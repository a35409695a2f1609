#include "coordinator/construct/resume_checks.h"

#include <gtest/gtest.h>

#include <fstream>

#include "coordinator/persist/test_support.h"

namespace quorvane::coordinator {
namespace {

using testing::TempDir;

const protocol::JobId kJob = *protocol::JobId::parse("11111111-2222-4333-8444-555555555555");

JobResume resume(uint32_t stages, uint32_t replicas, uint64_t step) {
  JobResume r;
  r.job_id = kJob;
  r.epoch = 2;
  r.num_stages = stages;
  r.num_replicas = replicas;
  r.last_checkpoint_step = step;
  return r;
}

class ResumeChecks : public ::testing::Test {
 protected:
  void on_disk(const std::string& key) {
    std::filesystem::create_directories((dir.path() / key).parent_path());
    std::ofstream(dir.path() / key) << "x";
  }
  void recorded(const std::string& key) {
    ObjectRecord rec;
    rec.uri = key;
    rec.seq = seq++;
    records.insert(rec);
  }
  TempDir dir;
  JobRecords records;
  uint64_t seq = 1;
  LaneLookups lookups;
};

TEST_F(ResumeChecks, PlainStepNeedsTheFileAndItsRecord) {
  const JobResume r = resume(2, 0, 10);  // 0 replicas count as 1
  const std::string k0 = plain_step_key(r, 0, 0, 10), k1 = plain_step_key(r, 1, 0, 10);
  EXPECT_EQ(k0, kJob.to_string() + "/stage=0/replica=0/epoch=2/step=10.bin");
  EXPECT_EQ(missing_resume_lanes(dir.path(), records, r, lookups), 2u);
  on_disk(k0);   // on disk, not recorded
  recorded(k1);  // recorded, file gone
  EXPECT_EQ(missing_resume_lanes(dir.path(), records, r, lookups), 2u);
  recorded(k0);
  on_disk(k1);
  EXPECT_EQ(missing_resume_lanes(dir.path(), records, r, lookups), 0u);
}

TEST_F(ResumeChecks, NothingNamedOrNoStages) {
  EXPECT_EQ(missing_resume_lanes(dir.path(), records, resume(2, 1, 0), lookups), 0u);
  EXPECT_EQ(missing_resume_lanes(dir.path(), records, resume(0, 1, 5), lookups), 0u);
}

TEST_F(ResumeChecks, LoraPlainStepMissesEveryLane) {
  JobResume r = resume(3, 2, 5);
  r.spec_model.lora = protocol::LoraCfgWire{};
  for (uint32_t s = 0; s < 3; ++s) {
    for (uint32_t rep = 0; rep < 2; ++rep) {
      on_disk(plain_step_key(r, s, rep, 5));
      recorded(plain_step_key(r, s, rep, 5));
    }
  }
  EXPECT_EQ(missing_resume_lanes(dir.path(), records, r, lookups), 6u);
}

TEST_F(ResumeChecks, ClientSaveAtTheStepWinsOverTheBoundary) {
  JobResume r = resume(2, 1, 8);
  r.client_save = ClientSave{"s", 8, 1};
  r.resume_boundary.value = ResumeBoundary{8, {}};
  int client_asked = 0;
  lookups.client_save = [&](uint32_t, uint32_t, bool) { return ++client_asked, true; };
  lookups.boundary = [](uint32_t, uint32_t, bool) -> std::expected<void, std::string> {
    return std::unexpected(std::string("gone"));
  };
  EXPECT_EQ(missing_resume_lanes(dir.path(), records, r, lookups), 0u);
  EXPECT_EQ(client_asked, 2);
}

TEST_F(ResumeChecks, DowngradeToACompleteOlderClientSave) {
  JobResume r = resume(2, 1, 8);
  r.client_save = ClientSave{"s", 5, 1};
  r.resume_boundary.value = ResumeBoundary{8, {}};
  bool save_complete = true;
  lookups.client_save = [&](uint32_t s, uint32_t, bool) { return save_complete || s == 0; };
  lookups.boundary = [](uint32_t s, uint32_t, bool) -> std::expected<void, std::string> {
    if (s == 1) return std::unexpected(std::string("missing"));
    return {};
  };
  auto down = downgraded_to_client_save(dir.path(), records, r, lookups);
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(down->last_checkpoint_step, 5u);
  EXPECT_FALSE(down->resume_boundary.value.has_value());
  save_complete = false;  // a client save with a lane missing is no better
  EXPECT_FALSE(downgraded_to_client_save(dir.path(), records, r, lookups));
  save_complete = true;
  r.client_save->step = 8;  // not older than the boundary
  EXPECT_FALSE(downgraded_to_client_save(dir.path(), records, r, lookups));
}

}  // namespace
}  // namespace quorvane::coordinator

#include "coordinator/records/run_resume.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "coordinator/persist/test_support.h"

namespace quorvane::coordinator {
namespace {

constexpr std::string_view kJob = "0f0e0d0c-0b0a-4908-8706-050403020100";
constexpr std::string_view kWarning = "run resume boundary is not a restore point on every lane";

std::string ckpt(uint32_t stage, uint64_t epoch, uint64_t step) {
  return fmt::format("{}/stage={}/replica=0/epoch={}/step={}.bin", kJob, stage, epoch, step);
}

JobRecords records_at(const std::vector<std::pair<uint32_t, uint64_t>>& stage_steps) {
  JobRecords r;
  uint64_t seq = 0;
  for (auto [stage, step] : stage_steps) {
    r.insert(ObjectRecord{ckpt(stage, 1, step), {}, 1, RecordWriter::node(stage, 0), seq++, {}});
  }
  return r;
}

JobResume stored_at(uint64_t step, std::optional<ResumeBoundary> boundary) {
  JobResume j;
  j.job_id = *protocol::JobId::parse(kJob);
  j.epoch = 1;
  j.num_stages = 2;
  j.num_replicas = 1;
  j.last_checkpoint_step = step;
  j.resume_boundary.value = std::move(boundary);
  return j;
}

TEST(RunResumeTest, ChoosesTheNewestCompleteStep) {
  const ResumeBoundary full{20, {{0, 0, ckpt(0, 1, 20)}, {1, 0, ckpt(1, 1, 20)}}};
  const ResumeBoundary lacking{20, {{0, 0, ckpt(0, 1, 20)}}};
  struct Case {
    std::string name;
    JobResume stored;
    std::vector<std::pair<uint32_t, uint64_t>> recorded;
    uint64_t step;
    size_t lanes;  // of the chosen boundary; 0 = none
    bool warns;
  };
  const std::vector<Case> cases = {
      {"step 0 taken as is", stored_at(0, std::nullopt), {{0, 10}, {1, 10}}, 0, 0, false},
      {"complete boundary taken as is", stored_at(20, full), {{0, 20}, {1, 20}}, 20, 2, false},
      {"lacking lane, same step found", stored_at(20, lacking), {{0, 20}, {1, 20}}, 20, 2, false},
      {"falls back to older step",
       stored_at(30, full),
       {{0, 10}, {1, 10}, {0, 20}, {0, 30}},
       10,
       2,
       true},
      {"nothing complete", stored_at(20, full), {{0, 10}, {1, 20}}, 0, 0, true},
      {"other epoch ignored", stored_at(20, std::nullopt), {}, 0, 0, true},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    JobRecords r = records_at(c.recorded);
    auto got = choose_run_resume("run-a", c.stored, &r, false);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->last_checkpoint_step, c.step) << c.name;
    EXPECT_EQ(got->resume_boundary.value ? got->resume_boundary.value->lanes.size() : 0u, c.lanes)
        << c.name;
    EXPECT_EQ(log.count(std::string(kWarning)), c.warns ? 1u : 0u) << c.name;
    if (c.warns) {
      EXPECT_NE(log.text().find("run=run-a"), std::string::npos) << c.name;
      EXPECT_NE(log.text().find(fmt::format("to_step={}", c.step)), std::string::npos) << c.name;
    }
  }
}

TEST(RunResumeTest, StatefulNeedsPairedSiblings) {
  JobRecords r = records_at({{0, 10}, {1, 10}});
  auto got = choose_run_resume("run-a", stored_at(10, std::nullopt), &r, true);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->last_checkpoint_step, 0u);
}

TEST(RunResumeTest, NothingWithoutRecordOrRecords) {
  JobRecords r;
  EXPECT_FALSE(choose_run_resume("run-a", std::nullopt, &r, false));
  EXPECT_FALSE(choose_run_resume("run-a", stored_at(5, std::nullopt), nullptr, false));
}

}  // namespace
}  // namespace quorvane::coordinator

#include "coordinator/state/run_history.h"

#include <gtest/gtest.h>

namespace quorvane::coordinator {
namespace {

using protocol::JobId;
using protocol::NodeId;

TEST(RunCap, EvictsTheOldestFinishedRunsNeverALiveOne) {
  std::map<std::string, RunSummary> sums;
  JobMap jobs;
  RunningJob live;
  live.id = JobId::make();
  jobs.emplace(live.id, live);
  sums[live.id.to_string()] = {"running", 1};  // the oldest start, but live
  std::vector<JobId> finished;
  for (int i = 0; i < 1001; ++i) {
    JobId id = JobId::make();
    finished.push_back(id);
    sums[id.to_string()] = {"completed", 100 + static_cast<uint64_t>(i)};
  }
  ASSERT_EQ(sums.size(), 1002u);
  std::vector<JobId> reaped;
  uint64_t n = evict_runs_over_cap(sums, jobs, 1000, [&](const JobId& j) { reaped.push_back(j); });
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(sums.size(), 1000u);
  EXPECT_TRUE(sums.contains(live.id.to_string()));
  EXPECT_FALSE(sums.contains(finished[0].to_string()));
  EXPECT_FALSE(sums.contains(finished[1].to_string()));
  EXPECT_EQ(reaped, (std::vector<JobId>{finished[0], finished[1]}));
}

TEST(RunCap, AbsentStartGoesFirstAndBadKeysAreNotReaped) {
  std::map<std::string, RunSummary> sums;
  JobId a = JobId::make();
  sums[a.to_string()] = {"completed", 5};
  sums["not-a-job"] = {"failed", std::nullopt};
  int reaps = 0;
  EXPECT_EQ(evict_runs_over_cap(sums, {}, 1, [&](const JobId&) { ++reaps; }), 1u);
  EXPECT_TRUE(sums.contains(a.to_string()));
  EXPECT_EQ(reaps, 0);
}

TEST(RunCap, StopsWhenOnlyLiveRunsRemain) {
  std::map<std::string, RunSummary> sums;
  JobMap jobs;
  for (int i = 0; i < 3; ++i) {
    RunningJob j;
    j.id = JobId::make();
    sums[j.id.to_string()] = {"running", 1};
    jobs.emplace(j.id, j);
  }
  EXPECT_EQ(evict_runs_over_cap(sums, jobs, 1, nullptr), 0u);
  EXPECT_EQ(sums.size(), 3u);
}

TEST(Telemetry, SlotlessNodeReportingALiveJobIsKept) {
  NodeId holder, reporter, stale;
  RunningJob j;
  j.id = JobId::make();
  j.nodes = {holder};
  JobMap jobs;
  jobs.emplace(j.id, j);
  std::unordered_map<NodeId, std::optional<JobId>> tel = {
      {holder, std::nullopt}, {reporter, j.id}, {stale, JobId::make()}};
  for (const auto& n : {holder, reporter, stale}) drop_stale_slotless_telemetry(tel, jobs, n);
  EXPECT_TRUE(tel.contains(holder));
  EXPECT_TRUE(tel.contains(reporter));
  EXPECT_FALSE(tel.contains(stale));
}

}  // namespace
}  // namespace quorvane::coordinator

#include "coordinator/state/pending_caps.h"

#include <gtest/gtest.h>

namespace quorvane::coordinator {
namespace {

using protocol::JobId;

DrivenResumeEntry entry(std::optional<uint64_t> at, const char* account = nullptr) {
  DrivenResumeEntry e;
  e.suspended_at = at;
  if (account != nullptr) e.owner = EntryOwnerVerified{*protocol::VyreAccountId::create(account)};
  return e;
}

TEST(PendingCaps, PerOwnerRetiresTheOldestButNeverTheProtected) {
  DrivenResumeEntry::Map m;
  JobId j10 = JobId::make(), j20 = JobId::make(), j30 = JobId::make(), other = JobId::make();
  m[j10] = entry(10, "alice.vyre");
  m[j20] = entry(20, "alice.vyre");
  m[j30] = entry(30, "alice.vyre");
  m[other] = entry(1, "bob.vyre");
  auto r = retire_past_pending_caps(m, j30, 2);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], std::make_pair(j10, PendingCap::kPerOwner));
  EXPECT_TRUE(m.contains(j20) && m.contains(j30) && m.contains(other));
  // Protecting the oldest keeps it even at a cap of 0: the others go.
  auto r0 = retire_past_pending_caps(m, j20, 0);
  ASSERT_EQ(r0.size(), 1u);
  EXPECT_EQ(r0[0].first, j30);
  EXPECT_TRUE(m.contains(j20));
}

TEST(PendingCaps, AnonymousOwnersAreNotCappedPerOwner) {
  DrivenResumeEntry::Map m;
  JobId p = JobId::make();
  m[p] = entry(5);
  for (int i = 0; i < 3; ++i) m[JobId::make()] = entry(i);
  EXPECT_TRUE(retire_past_pending_caps(m, p, 0).empty());
}

TEST(PendingCaps, OverallCapRetiresTheOldestUnprotected) {
  DrivenResumeEntry::Map m;
  JobId oldest = JobId::make(), protect = JobId::make(), unsuspended = JobId::make();
  m[protect] = entry(0);
  m[oldest] = entry(1);
  m[unsuspended] = entry(std::nullopt);  // counts as newest
  for (int i = 0; i < 62; ++i) m[JobId::make()] = entry(100 + i);
  ASSERT_EQ(m.size(), 65u);
  auto r = retire_past_pending_caps(m, protect, 10);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], std::make_pair(oldest, PendingCap::kOverall));
  EXPECT_EQ(m.size(), 64u);
  EXPECT_TRUE(m.contains(unsuspended));
}

TEST(PendingCaps, EndRetiredRows) {
  std::map<std::string, RunSummary> rows;
  JobId done = JobId::make(), cut = JobId::make(), untargeted = JobId::make(),
        failed = JobId::make(), missing = JobId::make();
  rows[done.to_string()] = {"running", 1, 100, 100};
  rows[cut.to_string()] = {"running", 1, 40, 100};
  rows[untargeted.to_string()] = {"paused", 1, 40, 0};
  rows[failed.to_string()] = {"failed", 1, 0, 100};
  std::vector<std::pair<JobId, PendingCap>> retired = {{done, PendingCap::kOverall},
                                                       {cut, PendingCap::kPerOwner},
                                                       {untargeted, PendingCap::kExpired},
                                                       {failed, PendingCap::kOverall},
                                                       {missing, PendingCap::kOverall}};
  log_retired_resumes(retired);
  EXPECT_EQ(end_retired_rows(rows, retired), std::make_pair(uint64_t{1}, uint64_t{2}));
  EXPECT_EQ(rows[done.to_string()].state, "completed");
  EXPECT_EQ(rows[cut.to_string()].state, "interrupted");
  EXPECT_EQ(rows[untargeted.to_string()].state, "interrupted");
  EXPECT_EQ(rows[failed.to_string()].state, "failed");
  EXPECT_EQ(pending_cap_name(PendingCap::kNoOneCanResume), "NoOneCanResume");
}

}  // namespace
}  // namespace quorvane::coordinator

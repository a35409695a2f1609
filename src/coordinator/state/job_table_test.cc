#include "coordinator/state/job_table.h"

#include <gtest/gtest.h>

namespace quorvane::coordinator {
namespace {

using protocol::JobId;
using protocol::NodeId;

RunningJob make(std::vector<NodeId> nodes, JobId id = JobId::make()) {
  RunningJob j;
  j.id = id;
  j.num_stages = static_cast<uint32_t>(nodes.size());
  j.nodes = std::move(nodes);
  return j;
}

TEST(JobTable, DrivenSessionsNumberUpAndResolveByTheirOwnId) {
  JobTable t;
  RunningJob a = make({NodeId{}}), b = make({NodeId{}});
  JobId ida = a.id, idb = b.id;
  EXPECT_FALSE(t.put_driven_job(a, EntryOwner{EntryOwnerAnonymous{}}).has_value());
  EXPECT_FALSE(t.put_driven_job(b, EntryOwner{EntryOwnerAnonymous{}}).has_value());
  EXPECT_EQ(t.driven_sessions[ida].seq, 0u);
  EXPECT_EQ(t.driven_sessions[idb].seq, 1u);
  // The first session's calls reach the first job, not the newest session's.
  ASSERT_NE(t.driven_job(ida), nullptr);
  EXPECT_EQ(t.driven_job(ida)->id, ida);
  EXPECT_EQ(t.driven_job(idb)->id, idb);
  EXPECT_EQ(t.driven_job(JobId::make()), nullptr);
  RunningJob plain = make({NodeId{}});
  t.put_job(plain);
  EXPECT_EQ(t.driven_job(plain.id), nullptr);  // not a driven session
  t.jobs.erase(ida);
  EXPECT_EQ(t.driven_job(ida), nullptr);  // session left, job gone
}

TEST(JobTable, PutReplacesAndHandsBackTheOldJob) {
  JobTable t;
  JobId id = JobId::make();
  NodeId n1, n2;
  t.put_job(make({n1}, id));
  auto old = t.put_job(make({n2}, id));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->nodes[0], n1);
  EXPECT_EQ(t.jobs.size(), 1u);
  EXPECT_EQ(t.job_by_id(id)->nodes[0], n2);
  t.note_driven(id);
  EXPECT_TRUE(t.job_by_id(id)->driven_call_seen);
  t.note_driven(JobId::make());  // absent: nothing
}

TEST(JobTable, FreedHoldersAreThoseNoJobStillLists) {
  JobTable t;
  NodeId shared, alone;
  t.put_job(make({shared}));
  RunningJob leaving = make({alone, shared, alone});
  EXPECT_EQ(t.freed_holders(leaving), (std::vector<NodeId>{alone, alone}));
}

}  // namespace
}  // namespace quorvane::coordinator

#include "node/dataplane/frame_queues.h"

#include <gtest/gtest.h>

#include "node/dataplane/dataplane_test_support.h"

namespace quorvane::node {
namespace {

using namespace dataplane_testing;

Held charged(const std::shared_ptr<InboundBudget>& b, protocol::TrainMsg m) {
  auto h = b->try_admit_as(std::move(m), false);
  EXPECT_TRUE(h.has_value());
  return std::move(*h);
}

InboundLimits small_limits() {
  InboundLimits l = InboundLimits::coordinator_link();
  l.bulk_cap_frames = 5;  // half: 2
  l.token_reserve_frames = 0;
  l.ordered_cap_frames = 8;  // half: 4
  return l;
}

TEST(Deferred, HalfOfAClassIsTheLimitAndControlFramesAreExempt) {
  auto budget = InboundBudget::create(small_limits());
  Deferred list;
  const JobId j = job(1);
  EXPECT_TRUE(defer(list, charged(budget, mb_frame(1)), j));
  EXPECT_TRUE(defer(list, charged(budget, mb_frame(2)), j));
  EXPECT_EQ(budget->usage().bulk_frames, 2u);
  // The third Bulk frame would hold more than half of the class: dropped, charge released.
  auto third = budget->try_admit_as(mb_frame(3), false);
  ASSERT_TRUE(third);
  EXPECT_FALSE(defer(list, std::move(*third), j));
  EXPECT_EQ(budget->usage().bulk_frames, 2u);
  EXPECT_EQ(budget->stats().deferral_drops, 1u);
  EXPECT_EQ(list.bulk.frames, 2u);
  // Ordered: exempt frames count too; the fifth non-exempt one is refused.
  EXPECT_TRUE(defer(list, charged(budget, stop_frame(2, 1)), j));  // job stops are exempt
  EXPECT_TRUE(defer(list, charged(budget, assign_frame(assignment(3, 1))), j));
  EXPECT_TRUE(defer(list, charged(budget, assign_frame(assignment(4, 1))), j));
  EXPECT_TRUE(defer(list, charged(budget, assign_frame(assignment(5, 1))), j));
  EXPECT_FALSE(defer(list, charged(budget, assign_frame(assignment(6, 1))), j));
  EXPECT_TRUE(defer(list, charged(budget, assign_frame(assignment(1, 2))), j));  // own job
  EXPECT_TRUE(defer(list, charged(budget, stop_frame(2, 2)), j));
  EXPECT_EQ(list.ordered.frames, 6u);
  // An uncharged frame is always kept; the count limit drops silently.
  list.max_frames = list.frames.size();
  EXPECT_FALSE(defer(list, Held{stop_frame(1, 1), std::nullopt}, j));
  EXPECT_EQ(budget->stats().deferral_drops, 2u);
}

TEST(Deferred, AFrameOverHalfTheByteCapIsNeverKeptEvenFirst) {
  InboundLimits l = InboundLimits::coordinator_link();
  l.bulk_cap_bytes = 1 << 20;
  auto budget = InboundBudget::create(l);
  Deferred list;
  auto big = budget->try_admit_as(microbatch(1, 0, 1, 1, 600 << 10), false);
  ASSERT_TRUE(big);
  EXPECT_FALSE(defer(list, std::move(*big), job(1)));
  EXPECT_TRUE(list.frames.empty());
}

TEST(FrameQueues, PutBackKeepsArrivalOrder) {
  Link link;
  ASSERT_TRUE(link.t);
  link.t->pushback().push_back(Held{mb_frame(9), std::nullopt});
  Deferred list;
  defer(list, Held{mb_frame(1), std::nullopt}, job(1));
  defer(list, Held{mb_frame(2), std::nullopt}, job(1));
  put_back_ending(*link.t, std::move(list), Held{stop_frame(1, 1), std::nullopt});
  auto rest = link.remaining();
  ASSERT_EQ(rest.size(), 4u);
  EXPECT_EQ(rest[0], mb_frame(1));
  EXPECT_EQ(rest[1], mb_frame(2));
  EXPECT_EQ(rest[2], stop_frame(1, 1));
  EXPECT_EQ(rest[3], mb_frame(9));
}

TEST(FrameQueues, OtherJobsAssignmentsAreCappedAt1023) {
  PlaneLog log;
  Link link;
  ASSERT_TRUE(link.t);
  for (int i = 0; i < 1023; ++i) {
    link.t->pushback().push_back(Held{assign_frame(assignment(2, i)), std::nullopt});
  }
  Deferred list;
  defer_foreign(*link.t, list, Held{assign_frame(assignment(3, 1)), std::nullopt}, job(1));
  EXPECT_EQ(list.frames.size(), 1u);
  defer_foreign(*link.t, list, Held{assign_frame(assignment(3, 2)), std::nullopt}, job(1));
  EXPECT_EQ(list.frames.size(), 1u);
  EXPECT_EQ(log.count("another job's assignment past the deferral cap of a running autonomous "
                      "tenure — discarded"),
            1u);
  EXPECT_EQ(log.count("queued=1024"), 1u);
}

TEST(FrameQueues, QueuedEndingRefreshAndPrevLeft) {
  Link link;
  ASSERT_TRUE(link.t);
  const auto cur = assignment(1, 5);
  EndingWatch watch{job(1), 5, true, RefreshWake::kAutonomous};
  auto next_only = assignment(1, 6, 7, 9);  // only next_stage changed
  link.queue(
      {mb_frame(1), stop_frame(1, 5, protocol::JobStopKind::kCompletion), assign_frame(next_only)});
  // The awaited completion stop is no ending.
  EXPECT_EQ(queued_ending(*link.t, watch), QueuedEnding::kNone);
  watch.await_completion = false;
  EXPECT_EQ(queued_ending(*link.t, watch), QueuedEnding::kJobStop);
  EXPECT_EQ(link.t->pushback().size(), 3u);  // nothing removed
  RefreshSlot slot;
  EXPECT_TRUE(prev_left_before_backward(*link.t, slot, cur, watch).has_value());
  auto taken = take_adoptable_refresh(*link.t, cur);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->epoch, 6u);
  EXPECT_EQ(link.t->pushback().size(), 2u);
  // A refresh that changes the previous stage, behind no ending, is adopted into the slot.
  link.t->pushback().clear();
  link.queue({mb_frame(2), assign_frame(assignment(1, 6, 4, 8))});
  auto changed = prev_left_before_backward(*link.t, slot, cur, watch);
  EXPECT_FALSE(changed.has_value());
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->neighbors.prev_stage[0].node_id, node(4));
  EXPECT_EQ(link.remaining(), std::vector<protocol::TrainMsg>{mb_frame(2)});
  // With the slot already holding it, the answer comes without a scan.
  EXPECT_FALSE(prev_left_before_backward(*link.t, slot, cur, watch).has_value());
}

TEST(FrameQueues, DrainBackgroundRoutesAndStopsAtAnEnding) {
  Link link;
  ASSERT_TRUE(link.t);
  ReplicaSyncInbox inbox;
  RefreshSlot slot;
  EndingWatch watch{job(1), 1, false, RefreshWake::kAutonomous};
  link.queue({mb_frame(1), replica_frame(3), assign_frame(assignment(1, 2)), mb_frame(2),
              stop_frame(1, 1), mb_frame(3)});
  EXPECT_TRUE(drain_background(*link.t, inbox, slot, job(1), watch));
  EXPECT_EQ(inbox.envelopes.size(), 1u);
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->epoch, 2u);
  EXPECT_EQ(link.remaining(), (std::vector<protocol::TrainMsg>{mb_frame(1), mb_frame(2),
                                                               stop_frame(1, 1), mb_frame(3)}));
  // Without an ending everything is put back at the back, in order.
  link.queue({mb_frame(4), replica_frame(4), mb_frame(5)});
  EXPECT_FALSE(drain_background(*link.t, inbox, slot, job(1), watch));
  EXPECT_EQ(link.remaining(), (std::vector<protocol::TrainMsg>{mb_frame(4), mb_frame(5)}));
  // Driven: the hand-off is no ending.
  watch.wake = RefreshWake::kDriven;
  link.queue({stop_frame(1, 1), mb_frame(6)});
  EXPECT_FALSE(drain_background(*link.t, inbox, slot, job(1), watch));
  EXPECT_EQ(link.remaining().size(), 2u);
}

TEST(FrameQueues, SnapshotMovesOnlyTheFramesCountedAtItsStart) {
  Link link;
  ASSERT_TRUE(link.t);
  link.queue({mb_frame(1), mb_frame(2), mb_frame(3)});
  snapshot_into_pushback(*link.t);
  EXPECT_EQ(link.t->pushback().size(), 3u);
  EXPECT_EQ(link.t->inbound_queued(), 0u);
}

TEST(ReplicaInbox, DropsTheOldestAndWarnsAtPowersOfTwo) {
  PlaneLog log;
  ReplicaSyncInbox inbox;
  const uint64_t before = inbox_dropped_total();
  ASSERT_EQ(before, 0u) << "this test owns the process-wide counter";
  for (uint64_t i = 0; i < 1024; ++i) {
    protocol::ReplicaSyncEnvelope e;
    e.sender_step = i;
    e.indices = {0};  // a charge of 4 bytes
    queue_replica_sync(inbox, e);
  }
  EXPECT_EQ(inbox_dropped_total(), 0u);
  std::vector<size_t> warned_at;
  for (uint64_t i = 1024; i < 1024 + 9; ++i) {
    protocol::ReplicaSyncEnvelope e;
    e.sender_step = i;
    e.indices = {0};
    const size_t lines = log.count("replica sync: inbox full, dropped the oldest frames");
    queue_replica_sync(inbox, e);
    if (log.count("replica sync: inbox full, dropped the oldest frames") > lines) {
      warned_at.push_back(inbox_dropped_total());
    }
  }
  EXPECT_EQ(warned_at, (std::vector<size_t>{1, 2, 4, 8}));
  EXPECT_EQ(inbox.envelopes.size(), 1024u);
  EXPECT_EQ(inbox.envelopes.front().sender_step, 9u);
  // The byte bound: one huge envelope pushes every older one out.
  protocol::ReplicaSyncEnvelope huge;
  huge.indices.resize(1 << 20);
  huge.ciphertext.resize(ReplicaSyncInbox::kMaxBytes - 4 * (1 << 20));
  queue_replica_sync(inbox, huge);
  EXPECT_EQ(inbox.envelopes.size(), 1u);
  EXPECT_EQ(inbox_charge(inbox.envelopes.front()), ReplicaSyncInbox::kMaxBytes);
}

TEST(EndingFrames, Definitions) {
  EndingWatch w{job(1), 5, false, RefreshWake::kAutonomous};
  EXPECT_TRUE(is_ending_frame(stop_frame(1, 5), w));
  EXPECT_TRUE(is_ending_frame(stop_frame(1, 6, protocol::JobStopKind::kCompletion), w));
  EXPECT_FALSE(is_ending_frame(stop_frame(1, 4), w));
  EXPECT_FALSE(is_ending_frame(stop_frame(2, 5), w));
  protocol::StageHandoff h;
  h.job_id = job(1);
  h.assignment = assignment(1, 5);
  EXPECT_TRUE(is_ending_frame(msg::StageHandoff{h}, w));
  auto sharded = assignment(1, 5);
  sharded.stage.param_shard = protocol::ShardObject{};
  EXPECT_TRUE(is_ending_frame(assign_frame(sharded), w));
  EXPECT_FALSE(is_ending_frame(assign_frame(assignment(1, 6)), w));
  w.await_completion = true;
  EXPECT_FALSE(is_ending_frame(stop_frame(1, 6, protocol::JobStopKind::kCompletion), w));
  EXPECT_TRUE(is_ending_frame(stop_frame(1, 6), w));
  w.wake = RefreshWake::kDriven;
  EXPECT_FALSE(is_ending_frame(stop_frame(1, 6), w));
  EXPECT_FALSE(is_ending_frame(msg::StageHandoff{h}, w));
  // Refreshes and list differences.
  EXPECT_TRUE(is_refresh_of(assignment(1, 6), assignment(1, 5)));
  EXPECT_FALSE(is_refresh_of(assignment(1, 5), assignment(1, 5)));
  EXPECT_FALSE(is_refresh_of(assignment(2, 6), assignment(1, 5)));
  EXPECT_TRUE(lists_differ({peer(1)}, {peer(2)}));
  EXPECT_TRUE(lists_differ({peer(1)}, {peer(1), peer(2)}));
  auto same_id = peer(1);
  same_id.x25519_pubkey.fill(9);
  EXPECT_FALSE(lists_differ({peer(1)}, {same_id}));
}

}  // namespace
}  // namespace quorvane::node

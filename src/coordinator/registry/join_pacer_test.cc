#include "coordinator/registry/join_pacer.h"

#include <gtest/gtest.h>

#include "coordinator/registry/test_support.h"

namespace quorvane::coordinator {
namespace {

using testing::node_id;
using K = PaceDecision::Kind;

TEST(JoinPacer, FirstJoinIsAdmittedTheNextWaitsOneInterval) {
  JoinPacer p;
  EXPECT_EQ(p.offer(node_id(1), 1000), (PaceDecision{K::kAdmit, 0, 0, 0}));
  EXPECT_EQ(p.offer(node_id(2), 1000), (PaceDecision{K::kQueued, 1, 1, 4}));
  EXPECT_EQ(p.offer(node_id(3), 1001), (PaceDecision{K::kQueued, 2, 2, 7}));  // 3 left + 4
  EXPECT_EQ(p.offer(node_id(2), 1004).kind, K::kAdmit);
  EXPECT_EQ(p.offer(node_id(3), 1005), (PaceDecision{K::kQueued, 1, 1, 3}));
}

TEST(JoinPacer, AQueuedNodeKeepsItsPlaceUntilItGoesSilent) {
  JoinPacer p;
  p.offer(node_id(1), 1000);  // admitted
  for (uint8_t b = 2; b <= 4; ++b) p.offer(node_id(b), 1000);
  EXPECT_EQ(p.offer(node_id(4), 1030).position, 3u);
  // Node 2 and 3 last offered at 1000; silent for more than 60 seconds.
  EXPECT_EQ(p.offer(node_id(4), 1061).kind, K::kAdmit);  // now first in line
  EXPECT_EQ(p.offer(node_id(2), 1062), (PaceDecision{K::kQueued, 1, 1, 3}));
}

TEST(JoinPacer, PausedHeadStaysQueued) {
  JoinPacer p;
  p.set_paused(true);
  EXPECT_EQ(p.offer(node_id(1), 1000), (PaceDecision{K::kPaused, 1, 1, 0}));
  EXPECT_EQ(p.offer(node_id(1), 1010).kind, K::kPaused);
  EXPECT_EQ(p.queue_len(), 1u);
  p.set_paused(false);
  EXPECT_EQ(p.offer(node_id(1), 1011).kind, K::kAdmit);
}

TEST(JoinPacer, FullQueueAnswersWithoutQueueing) {
  JoinPacer zero(JoinPacerSettings{4, 60, 0});
  EXPECT_EQ(zero.offer(node_id(1), 1000), (PaceDecision{K::kFull, 1, 0, 0}));
  JoinPacer two(JoinPacerSettings{5, 60, 2});
  two.offer(node_id(1), 1000);
  two.offer(node_id(2), 1000);
  two.offer(node_id(3), 1000);
  EXPECT_EQ(two.offer(node_id(4), 1000), (PaceDecision{K::kFull, 3, 2, 10}));
  EXPECT_EQ(two.queue_len(), 2u);
}

}  // namespace
}  // namespace quorvane::coordinator

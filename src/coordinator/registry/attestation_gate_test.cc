#include "coordinator/registry/attestation_gate.h"

#include <gtest/gtest.h>

#include <thread>

#include "coordinator/registry/test_support.h"

namespace quorvane::coordinator {
namespace {

using testing::node_id;

std::array<uint8_t, 32> nonce(uint8_t b) {
  std::array<uint8_t, 32> n;
  n.fill(b);
  return n;
}

TEST(AttestationGate, ANodeNeverAttestedIsNothing) {
  AttestationGate g;
  EXPECT_FALSE(g.is_fresh(node_id(1), 100));
  EXPECT_FALSE(g.due_for_challenge(node_id(1), 100));
  EXPECT_TRUE(g.stale_nodes(1e12).empty());
  EXPECT_EQ(g.strikes(node_id(1)), 0u);
  EXPECT_FALSE(g.has_outstanding_challenge(node_id(1)));
}

TEST(AttestationGate, FreshDueAndStaleByAge) {
  struct Case {
    double age;
    bool fresh, due, stale;
  };
  for (const Case& c : {Case{0, true, false, false}, Case{69119, true, false, false},
                        Case{69120, true, true, false}, Case{86399, true, true, false},
                        Case{86400, false, false, true}, Case{-5, true, false, false}}) {
    AttestationGate g;
    g.mark_attested(node_id(1), 1'000'000);
    const double now = 1'000'000 + c.age;
    EXPECT_EQ(g.is_fresh(node_id(1), now), c.fresh) << c.age;
    EXPECT_EQ(g.due_for_challenge(node_id(1), now), c.due) << c.age;
    EXPECT_EQ(g.stale_nodes(now).size(), c.stale ? 1u : 0u) << c.age;
  }
}

TEST(AttestationGate, OnlyTheExactNonceConsumesTheChallenge) {
  AttestationGate g;
  EXPECT_FALSE(g.consume_challenge(node_id(1), nonce(7)));  // no challenge
  g.issue_challenge(node_id(1), nonce(7));
  const std::vector<uint8_t> short_one(31, 7), long_one(33, 7);
  auto wrong = nonce(7);
  wrong[31] = 8;
  EXPECT_FALSE(g.consume_challenge(node_id(1), short_one));
  EXPECT_FALSE(g.consume_challenge(node_id(1), long_one));
  EXPECT_FALSE(g.consume_challenge(node_id(1), wrong));
  EXPECT_TRUE(g.has_outstanding_challenge(node_id(1)));
  EXPECT_TRUE(g.consume_challenge(node_id(1), nonce(7)));
  EXPECT_FALSE(g.has_outstanding_challenge(node_id(1)));
  EXPECT_FALSE(g.consume_challenge(node_id(1), nonce(7)));  // used once
}

TEST(AttestationGate, ANewChallengeReplacesTheOld) {
  AttestationGate g;
  g.issue_challenge(node_id(1), nonce(1));
  g.issue_challenge(node_id(1), nonce(2));
  EXPECT_FALSE(g.consume_challenge(node_id(1), nonce(1)));
  EXPECT_TRUE(g.consume_challenge(node_id(1), nonce(2)));
}

TEST(AttestationGate, StrikesCountUntilTheNodeAttestsAgain) {
  AttestationGate g;
  EXPECT_EQ(g.record_strike(node_id(1)), 1u);
  EXPECT_EQ(g.record_strike(node_id(1)), 2u);
  EXPECT_EQ(g.record_strike(node_id(1)), 3u);
  g.issue_challenge(node_id(1), nonce(1));
  g.mark_attested(node_id(1), 50);
  EXPECT_EQ(g.strikes(node_id(1)), 0u);
  EXPECT_FALSE(g.has_outstanding_challenge(node_id(1)));
}

TEST(AttestationGate, RevokeForgetsEverything) {
  AttestationGate g;
  g.revoke(node_id(2));  // no record: no error
  g.mark_attested(node_id(1), 0);
  g.issue_challenge(node_id(1), nonce(1));
  g.record_strike(node_id(1));
  g.revoke(node_id(1));
  EXPECT_FALSE(g.is_fresh(node_id(1), 10));
  EXPECT_TRUE(g.stale_nodes(1e9).empty());
  EXPECT_EQ(g.strikes(node_id(1)), 0u);
  EXPECT_FALSE(g.has_outstanding_challenge(node_id(1)));
}

TEST(AttestationGate, StaleNodesAreSortedByUuidBytes) {
  AttestationGate g;
  for (uint8_t b : {9, 2, 7, 4}) g.mark_attested(node_id(b), 0);
  g.mark_attested(node_id(5), 80'000);
  EXPECT_EQ(g.stale_nodes(90'000),
            (std::vector<protocol::NodeId>{node_id(2), node_id(4), node_id(7), node_id(9)}));
}

// Many tasks use the gate at once; no call blocks another for good.
TEST(AttestationGate, ConcurrentCallersNeverDeadlock) {
  AttestationGate g;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&g, t] {
      for (int i = 0; i < 2000; ++i) {
        auto id = node_id(static_cast<uint8_t>(i % 16));
        switch ((i + t) % 5) {
          case 0:
            g.mark_attested(id, i);
            break;
          case 1:
            g.revoke(id);
            break;
          case 2:
            g.issue_challenge(id, nonce(uint8_t(i)));
            break;
          case 3:
            g.record_strike(id);
            break;
          default:
            (void)g.stale_nodes(i);
            break;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  g.mark_attested(node_id(1), 5);
  EXPECT_TRUE(g.is_fresh(node_id(1), 6));
}

}  // namespace
}  // namespace quorvane::coordinator

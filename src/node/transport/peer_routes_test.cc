#include "node/transport/peer_routes.h"

#include <gtest/gtest.h>

#include "node/transport/peer_metrics.h"
#include "node/transport/test_support.h"

namespace quorvane::node {
namespace {

using namespace testing;

PeerRoute edge(uint8_t j, uint64_t epoch, uint32_t peer_stage = 1, uint8_t peer = 2) {
  PeerRoute r;
  r.job_id = job(j);
  r.epoch = epoch;
  r.local_node = node(1);
  r.peer_node = node(peer);
  r.peer_key.fill(peer);
  r.local_stage = 0;
  r.peer_stage = peer_stage;
  return r;
}

struct RouteTables : ::testing::Test {
  SharedRoutes routes;
  PeerLinkMetrics metrics{std::make_shared<ManualClock>()};

  void install(uint8_t j, uint64_t epoch, uint8_t peer = 2) {
    install_assignment_routes(routes, metrics, job(j), epoch,
                              RouteMap{{1, edge(j, epoch, 1, peer)}});
  }
  PeerRouteSet& set() { return routes.set; }
};

TEST_F(RouteTables, ASecondJobWaitsInStandbyUntilItsAcknowledgement) {
  install(1, 1);
  install(2, 1);
  EXPECT_TRUE(set().active_slot.holds(job(1)));
  EXPECT_TRUE(set().standby_slot.holds(job(2)));
  install(3, 1);  // replaces the standby job
  EXPECT_TRUE(set().standby_slot.holds(job(3)));
  prune_acknowledged_routes(routes, metrics, job(3), 1);
  EXPECT_TRUE(set().active_slot.holds(job(3)));
  EXPECT_FALSE(set().standby_slot.job.has_value());
}

TEST_F(RouteTables, UnchangedEdgesAreCarriedUntilANewerEpochIsAcknowledged) {
  install(1, 1);
  install(1, 2);
  install(1, 3);
  ASSERT_EQ(set().active_slot.carried_routes.size(), 1u);
  EXPECT_EQ(set().active_slot.carried_routes.at(1).epoch, 1u);
  prune_acknowledged_routes(routes, metrics, job(1), 2);
  EXPECT_TRUE(set().active_slot.carried_routes.empty());
  install(1, 4);
  EXPECT_EQ(set().active_slot.carried_routes.at(1).epoch, 3u);
}

TEST_F(RouteTables, AnEdgeWhosePeerChangedNodeIsNotCarried) {
  install(1, 1, 2);
  install(1, 2, 3);
  EXPECT_TRUE(set().active_slot.carried_routes.empty());
}

TEST_F(RouteTables, MetricsOfEdgesThatLeftTheTablesAreDropped) {
  install(1, 1, 2);
  record_peer_sent(metrics, edge(1, 1, 1, 2), 10, {});
  EXPECT_EQ(metrics.edge_count(), 1u);
  install(1, 2, 3);  // the edge now leads to another node
  EXPECT_EQ(metrics.edge_count(), 0u);
  set().unplaced(job(1));
  EXPECT_FALSE(set().active_slot.job.has_value());
}

TEST(PeerMetrics, BandwidthComesFromTheTimeSinceTheEdgesPreviousFrame) {
  auto clock = std::make_shared<ManualClock>();
  PeerLinkMetrics m(clock);
  PeerRoute r = edge(1, 1);
  record_peer_sent(m, r, 1000, PeerPathSample{PeerPathKind::kDirect, 800});
  auto e = m.snapshot().edges.at(0).values;
  EXPECT_FALSE(e.last_sent_bandwidth_bytes_per_sec.has_value());
  clock->advance(std::chrono::milliseconds(500));
  record_peer_sent(m, r, 1000, PeerPathSample{PeerPathKind::kRelay, std::nullopt});
  e = m.snapshot().edges.at(0).values;
  EXPECT_EQ(e.last_sent_bandwidth_bytes_per_sec, std::optional<uint64_t>(2000));
  EXPECT_EQ(e.last_rtt_us, std::optional<uint32_t>(800));
  EXPECT_EQ(e.peer_direct_bytes_sent, 1000u);
  EXPECT_EQ(e.peer_relay_bytes_sent, 1000u);
  record_peer_sent(m, r, 1000, {});  // same instant: the estimate is cleared
  EXPECT_FALSE(m.snapshot().edges.at(0).values.last_sent_bandwidth_bytes_per_sec.has_value());
  const auto totals = m.snapshot().totals;
  EXPECT_EQ(totals.peer_frames_sent, 3u);
  EXPECT_EQ(totals.peer_unknown_path_bytes_sent, 1000u);
}

TEST(PeerMetrics, SnapshotSortsEdgesAndConvertsToTheHeartbeatForm) {
  PeerLinkMetrics m(std::make_shared<ManualClock>());
  record_edge_send_failure(m, edge(1, 1, 2, 9));
  record_edge_send_failure(m, edge(1, 1, 1, 7));
  record_edge_send_failure(m, edge(1, 1, 1, 3));
  protocol::TrainMsg bad = microbatch();
  record_edge_coordinator_fallback(m, edge(1, 1, 1, 3), bad);
  const auto snap = m.snapshot();
  ASSERT_EQ(snap.edges.size(), 3u);
  EXPECT_EQ(snap.edges[0].key.peer_node, node(3));
  EXPECT_EQ(snap.edges[1].key.peer_node, node(7));
  EXPECT_EQ(snap.edges[2].key.peer_stage, 2u);
  EXPECT_EQ(snap.edges[0].values.coordinator_fallback_bytes, *bad.encoded_len());
  const auto message = to_message(snap);
  ASSERT_EQ(message.edges.size(), 3u);
  EXPECT_EQ(message.edges[0].peer_node_id, node(3).to_string());
  EXPECT_EQ(message.edges[2].quic_send_failures, 1u);
}

}  // namespace
}  // namespace quorvane::node

#include "node/transport/slot_routes.h"

namespace quorvane::node {
namespace {

TEST(SlotRoutes, ServingAJobClearsOtherJobsAndDroppingClearsEverything) {
  auto [h, prx, rrx] = PeerLinkHandle::create(testing::node(1));
  auto& p = *h.shared;
  install_assignment_routes(p.routes, *p.metrics, testing::job(2), 1,
                            RouteMap{{1, edge(2, 1, 1, 2)}});
  record_peer_sent(*p.metrics, edge(2, 1, 1, 2), 10, {});
  {
    auto slots = SlotRoutes::begin(h, testing::job(1));
    EXPECT_FALSE(p.routes.set.active_slot.job.has_value());
    EXPECT_EQ(p.metrics->edge_count(), 0u);
    p.routes.set.by_job[testing::job(1)].refresh(testing::job(1), 1,
                                                 RouteMap{{1, edge(1, 1, 1, 3)}});
    slots.stopped(testing::job(1));
    EXPECT_TRUE(p.routes.set.stopped_jobs.contains(testing::job(1)));
  }
  EXPECT_TRUE(p.routes.set.by_job.empty());
  EXPECT_TRUE(p.routes.set.stopped_jobs.empty());
  // Without peer links nothing happens.
  auto none = SlotRoutes::begin(std::nullopt, testing::job(1));
  none.unplaced(testing::job(1));
}

}  // namespace
}  // namespace quorvane::node

// The node registry: registration, lookups, marks, placeability, claims,
// reservations, preemption, warm holds, update drains and broadcasts.
#include "coordinator/registry/registry.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <sstream>

#include "coordinator/registry/test_support.h"

namespace quorvane::coordinator {
namespace {

using namespace testing;
using protocol::NodeId;
using protocol::TrainMsg;
using protocol::TrustLevel;
namespace msg = protocol::msg;

class RegistryTest : public ::testing::Test {
 protected:
  // Admits node b (all bytes b) on a fresh connection and returns it.
  Conn& admit(uint8_t b, std::optional<std::string_view> owner = std::nullopt, bool staked = false,
              TrustLevel trust = TrustLevel::kSelfSigned) {
    conns.push_back(std::make_unique<Conn>(connection(ioc, 2, 2)));
    reg.admit(node(node_id(b), conns.back()->tx, owner, staked, trust));
    return *conns.back();
  }
  boost::asio::io_context ioc;
  Registry reg{RegistrySettings{30, 50000, 600}};
  std::vector<std::unique_ptr<Conn>> conns;
};

// ------------------------------------------------------------ registration

TEST_F(RegistryTest, ReadmissionOnTheSameConnectionKeepsHeldModelsAndDrain) {
  Conn& c = admit(1);
  reg.warm_holds().held_models().insert(DeploymentNode{deployment(9), node_id(1)}, digest(7), 100);
  ASSERT_EQ(reg.start_update_drain(node_id(1), c.tx, 100).kind, DrainStart::Kind::kStarted);
  reg.admit(node(node_id(1), c.tx));
  EXPECT_TRUE(reg.is_draining(node_id(1)));
  EXPECT_TRUE(reg.warm_holds().held_models().contains_live({deployment(9), node_id(1)}, 100));
  EXPECT_EQ(reg.admissions(), 1u);

  Conn fresh = connection(ioc);
  reg.admit(node(node_id(1), fresh.tx));
  EXPECT_FALSE(reg.is_draining(node_id(1)));
  EXPECT_FALSE(reg.warm_holds().held_models().contains_live({deployment(9), node_id(1)}, 100));
  EXPECT_TRUE(reg.get(node_id(1))->tx.same_queues(fresh.tx));  // the new queues replace the old
  EXPECT_EQ(reg.admissions(), 1u);
  EXPECT_EQ(reg.ready_stamp(node_id(1)), 3u);
}

TEST_F(RegistryTest, AdmissionTrimsAnnouncedModelsToThoseKept) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  spdlog::default_logger()->sinks().push_back(sink);
  reg.set_keep_announced([](std::vector<protocol::Blake3Digest>& a) {
    const size_t dropped = a.size() > 1 ? a.size() - 1 : 0;
    a.resize(std::min<size_t>(a.size(), 1));
    return dropped;
  });
  Conn c = connection(ioc);
  auto n = node(node_id(1), c.tx);
  n.offer.serving_artifacts = {digest(1), digest(2), digest(3)};
  reg.admit(std::move(n));
  spdlog::default_logger()->sinks().pop_back();
  EXPECT_EQ(reg.get(node_id(1))->offer.serving_artifacts, std::vector{digest(1)});
  EXPECT_NE(out.str().find("admission: an offer announced more built models than are kept node=" +
                           node_id(1).to_string() + " dropped=2 kept=1"),
            std::string::npos);
}

TEST_F(RegistryTest, RemoveRemembersOnlyOwnedNodes) {
  admit(1);
  admit(2, "alice.vyre", true, TrustLevel::kHardware);
  auto gone = reg.remove(node_id(1));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(reg.known().contains(node_id(1)));
  auto owned = reg.remove(node_id(2));
  ASSERT_TRUE(owned);
  ASSERT_TRUE(reg.known().contains(node_id(2)));
  EXPECT_EQ(reg.known().at(node_id(2)), NodeRecord::from(*owned));
  EXPECT_EQ(reg.known_trust(node_id(2)), TrustLevel::kHardware);
  EXPECT_EQ(reg.owner_account(node_id(2)), account("alice.vyre"));
  EXPECT_TRUE(reg.is_staked(node_id(2)));
  EXPECT_FALSE(reg.remove(node_id(3)));
}

TEST_F(RegistryTest, RegisteredValuesWinOverRememberedOnes) {
  admit(1, "alice.vyre", false, TrustLevel::kSelfSigned);
  NodeRecord old = NodeRecord::from(*reg.get(node_id(1)));
  old.verified.trust_level = TrustLevel::kHardware;
  old.owner_account = "bob.vyre";
  reg.merge_known({old});
  EXPECT_EQ(reg.known_trust(node_id(1)), TrustLevel::kSelfSigned);
  EXPECT_EQ(reg.all_proven_owners().at(node_id(1)), account("alice.vyre"));
  auto snap = reg.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].verified.trust_level, TrustLevel::kSelfSigned);
}

TEST_F(RegistryTest, InvalidRememberedOwnerCountsAsNone) {
  Conn c = connection(ioc);
  NodeRecord r = NodeRecord::from(node(node_id(5), c.tx));
  r.owner_account = "Not An Account";
  reg.merge_known({r});
  EXPECT_EQ(reg.owner_account(node_id(5)), std::nullopt);
  EXPECT_TRUE(reg.all_proven_owners().empty());
}

TEST_F(RegistryTest, EvictRevokedOperatorForgetsRecordsAndNodes) {
  admit(1, "mallory.vyre");
  admit(2, "alice.vyre");
  admit(3, "mallory.vyre");
  reg.remove(node_id(3));  // remembered
  auto ids = reg.evict_revoked_operator(account("mallory.vyre"));
  EXPECT_EQ(ids, std::vector<NodeId>{node_id(1)});
  EXPECT_FALSE(reg.get(node_id(1)));
  EXPECT_FALSE(reg.known().contains(node_id(1)));
  EXPECT_FALSE(reg.known().contains(node_id(3)));
  EXPECT_TRUE(reg.get(node_id(2)));
}

TEST_F(RegistryTest, DeviceHolderIgnoresTheAskingNodeAndNodesWithoutDevice) {
  Conn c1 = connection(ioc), c2 = connection(ioc), c3 = connection(ioc);
  auto a = node(node_id(1), c1.tx);
  a.verified.device_id = attestation::ArrayBytes{{1, 2, 3}};
  auto b = node(node_id(2), c2.tx);
  reg.admit(std::move(a));
  reg.admit(std::move(b));
  const std::vector<uint8_t> dev = {1, 2, 3};
  EXPECT_EQ(reg.device_holder(dev, node_id(1)), std::nullopt);
  EXPECT_EQ(reg.device_holder(dev, node_id(3)), node_id(1));
  EXPECT_EQ(reg.device_holder(std::vector<uint8_t>{1, 2}, node_id(3)), std::nullopt);
  EXPECT_EQ(reg.device_of(node_id(1)), dev);
}

TEST_F(RegistryTest, LiveStakedNodesForOwnerSkipsTheExceptedNode) {
  admit(1, "alice.vyre", true);
  admit(2, "alice.vyre", true);
  admit(3, "alice.vyre", false);
  admit(4, "bob.vyre", true);
  EXPECT_EQ(reg.live_staked_nodes_for_owner(account("alice.vyre"), std::nullopt), 2u);
  EXPECT_EQ(reg.live_staked_nodes_for_owner(account("alice.vyre"), node_id(2)), 1u);
}

TEST_F(RegistryTest, KnownAnnouncingIsSortedByNode) {
  Conn c = connection(ioc);
  std::vector<NodeRecord> recs;
  for (uint8_t b : {9, 3, 5}) {
    auto n = node(node_id(b), c.tx);
    if (b != 5) n.offer.serving_artifacts = {digest(1)};
    n.offer.backend = b == 9 ? protocol::Backend::kCuda : protocol::Backend::kMlx;
    recs.push_back(NodeRecord::from(n));
  }
  reg.merge_known(recs);
  auto got = reg.known_announcing(digest(1));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, node_id(3));
  EXPECT_EQ(got[1].first, node_id(9));
  EXPECT_EQ(got[1].second, protocol::Backend::kCuda);
}

TEST_F(RegistryTest, MarksAreOnePerNodeAndEndWithTheNextOffer) {
  Conn& c = admit(1);
  admit(2);
  reg.mark_asleep(node_id(1));
  const NodeId both[] = {node_id(1), node_id(2), node_id(3)};
  reg.mark_job_ended(both, 500);
  EXPECT_EQ(reg.mark(node_id(1)), MarkKind::kAsleep);
  EXPECT_EQ(reg.ended_at(node_id(1)), std::nullopt);
  EXPECT_EQ(reg.mark(node_id(2)), MarkKind::kJobEnded);
  EXPECT_EQ(reg.ended_at(node_id(2)), 500u);
  EXPECT_EQ(reg.mark(node_id(3)), std::nullopt);  // not registered
  reg.admit(node(node_id(1), c.tx));
  EXPECT_EQ(reg.mark(node_id(1)), std::nullopt);
}

TEST_F(RegistryTest, HoldStatusDecidesReadinessAndDownloads) {
  admit(1);
  admit(2);
  admit(3);
  reg.set_hold(node_id(1), HoldRecord{0, 0, false, {}});
  reg.set_hold(node_id(2), HoldRecord{2, 3, false, {}});  // detail above 2: not fetching
  reg.set_hold(node_id(3), HoldRecord{3, 0, false, {}});
  EXPECT_FALSE(reg.is_ready(node_id(1)));
  EXPECT_TRUE(reg.is_ready(node_id(3)));
  EXPECT_TRUE(reg.is_ready(node_id(4)));
  EXPECT_EQ(reg.downloading_count(100), 1u);
  const NodeId victims[] = {node_id(1)};
  reg.mark_victims(victims, deployment(1), 100);
  EXPECT_EQ(reg.downloading_count(100), 0u);   // reserved nodes are exempt
  EXPECT_EQ(reg.downloading_count(1000), 1u);  // ... until the reservation lapses
}

TEST_F(RegistryTest, EndingAHoldWithAnOrderCallsBackWithItsId) {
  admit(1);
  std::vector<HoldId> ended;
  reg.set_on_hold_end(
      std::make_shared<const Registry::OnHoldEnd>([&](const HoldId& h) { ended.push_back(h); }));
  HoldId h;
  h.bytes.fill(4);
  reg.set_hold(node_id(1), HoldRecord{3, 0, true, h});
  reg.remove(node_id(1));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], h);
}

TEST_F(RegistryTest, RereadsApplyOnlyToTheConnectionTheyWereAskedFor) {
  Conn& first = admit(1);
  WeakNodeTx old_conn = first.tx.downgrade();
  Conn second = connection(ioc);
  reg.admit(node(node_id(1), second.tx));
  EXPECT_FALSE(reg.bind_reread_owner(node_id(1), old_conn, account("alice.vyre")));
  EXPECT_FALSE(reg.raise_reread_trust(node_id(1), old_conn, TrustLevel::kHardware));
  WeakNodeTx cur = second.tx.downgrade();
  EXPECT_TRUE(reg.bind_reread_owner(node_id(1), cur, account("alice.vyre")));
  EXPECT_FALSE(reg.bind_reread_owner(node_id(1), cur, account("bob.vyre")));
  EXPECT_EQ(reg.get(node_id(1))->owner_account, account("alice.vyre"));
  EXPECT_TRUE(reg.raise_reread_trust(node_id(1), cur, TrustLevel::kHardware));
  EXPECT_FALSE(reg.raise_reread_trust(node_id(1), cur, TrustLevel::kSelfSigned));
  EXPECT_EQ(reg.get(node_id(1))->verified.trust_level, TrustLevel::kHardware);
}

TEST_F(RegistryTest, EmptySnapshotIsEmpty) { EXPECT_TRUE(reg.snapshot().empty()); }

// ------------------------------------------------------------ claims and reservations

TEST_F(RegistryTest, ClaimedNodeIsPlaceableOnlyForItsOpen) {
  admit(1);
  reg.insert_claim(node_id(1), Claim{7, 100, false}, 100);
  EXPECT_FALSE(reg.is_placeable(node_id(1), PlacementPurpose::general(), 100));
  EXPECT_FALSE(reg.is_placeable(node_id(1), PlacementPurpose::for_open(8), 100));
  EXPECT_TRUE(reg.is_placeable(node_id(1), PlacementPurpose::for_open(7), 100));
  EXPECT_TRUE(reg.is_placeable(node_id(1), PlacementPurpose::unrestricted(), 100));
  EXPECT_TRUE(reg.is_placeable(node_id(1), PlacementPurpose::general(), 130));  // lapsed
}

TEST_F(RegistryTest, ClaimStatusFollowsReadmissionOfTheWholeGroup) {
  admit(1);
  admit(2);
  const NodeId group[] = {node_id(1), node_id(2)};
  EXPECT_EQ(reg.claim_status(7, group, 100), 2);  // no claims at all
  EXPECT_EQ(reg.claim_status(7, {}, 100), 0);
  reg.insert_claim(node_id(1), Claim{7, 100, false}, 100);
  reg.insert_claim(node_id(2), Claim{7, 100, false}, 100);
  EXPECT_EQ(reg.claim_status(7, group, 100), 1);
  EXPECT_EQ(reg.claim_status(8, group, 100), 2);
  reg.readmit_claim(node_id(1), 110);
  EXPECT_EQ(reg.claim_status(7, group, 110), 1);
  reg.readmit_claim(node_id(2), 120);
  EXPECT_EQ(reg.claim_status(7, group, 120), 0);
  EXPECT_TRUE(reg.claims().get(node_id(1), 120)->readmitted);  // the second kept the first's flag
  // Deadline: min(now, since + ttl) + ttl, refreshed for the whole group.
  EXPECT_EQ(reg.claims().expires_at(node_id(1)), 150u);
  EXPECT_EQ(reg.claims().expires_at(node_id(2)), 150u);
}

TEST_F(RegistryTest, ReadmissionNeverStretchesAClaimPastTwiceItsTtl) {
  admit(1);
  admit(2);
  reg.insert_claim(node_id(1), Claim{7, 100, false}, 100);
  reg.insert_claim(node_id(2), Claim{7, 100, false}, 125);  // lives to 155
  reg.readmit_claim(node_id(2), 140);
  EXPECT_EQ(reg.claims().expires_at(node_id(2)), 160u);  // min(140, 130) + 30
  EXPECT_EQ(reg.claims().expires_at(node_id(1)), 130u);  // node 1's claim lapsed at 130: not live
}

TEST_F(RegistryTest, ReleasedClaimsAreCountedByTheNextSweep) {
  for (uint8_t b = 1; b <= 3; ++b) {
    admit(b);
    reg.insert_claim(node_id(b), Claim{7, 100, false}, 100);
  }
  const uint64_t gen = reg.generation();
  EXPECT_EQ(reg.release_claims(7), 3u);
  EXPECT_GT(reg.generation(), gen);
  EXPECT_EQ(reg.sweep_lapsed_claims(101), 3u);
  EXPECT_EQ(reg.sweep_lapsed_claims(101), 0u);
}

TEST_F(RegistryTest, ReservationServesOnlyItsDeploymentOnceReadmitted) {
  admit(1);
  const NodeId v[] = {node_id(1)};
  reg.mark_victims(v, deployment(5), 100);
  EXPECT_EQ(reg.mark(node_id(1)), MarkKind::kVictim);
  EXPECT_EQ(reg.awaiting_offer_ids(100), std::vector<NodeId>{node_id(1)});
  reg.admit(node(node_id(1), reg.get(node_id(1))->tx));  // the fresh offer clears the mark
  EXPECT_TRUE(reg.readmit_reservation(node_id(1), 101));
  EXPECT_FALSE(reg.readmit_reservation(node_id(1), 101));
  EXPECT_TRUE(reg.is_placeable(node_id(1), PlacementPurpose::for_deployment(deployment(5)), 101));
  EXPECT_FALSE(reg.is_placeable(node_id(1), PlacementPurpose::for_deployment(deployment(6)), 101));
  EXPECT_FALSE(reg.is_placeable(node_id(1), PlacementPurpose::general(), 101));
  // Lapsed: placeable for anything again, before any sweep.
  EXPECT_TRUE(reg.is_placeable(node_id(1), PlacementPurpose::general(), 131));
  EXPECT_EQ(reg.sweep_lapsed_reservations(131), 1u);
}

TEST_F(RegistryTest, MarkVictimsDedupsAndReplacesOtherMarks) {
  admit(1);
  admit(2);
  reg.mark_asleep(node_id(2));
  const NodeId v[] = {node_id(2), node_id(1), node_id(2), node_id(9)};
  EXPECT_EQ(reg.mark_victims(v, std::nullopt, 100), 2u);
  EXPECT_EQ(reg.mark(node_id(2)), MarkKind::kVictim);
  EXPECT_EQ(reg.preemption_pending(100), 2u);
  EXPECT_EQ(reg.preemption_pending_ids(100), (std::vector<NodeId>{node_id(1), node_id(2)}));
}

TEST_F(RegistryTest, StalledPlacementNamesAtMostEightAwaitingNodes) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  spdlog::default_logger()->sinks().push_back(sink);
  reg.log_stalled_placement("job start", 100);  // nobody awaits a re-offer: silent
  std::vector<NodeId> ids;
  for (uint8_t b = 1; b <= 10; ++b) {
    admit(b);
    ids.push_back(node_id(b));
  }
  reg.mark_victims(ids, std::nullopt, 100);
  reg.log_stalled_placement("job start", 100);
  spdlog::default_logger()->sinks().pop_back();
  const std::string text = out.str();
  EXPECT_EQ(text.find("placement short of nodes"), text.rfind("placement short of nodes"));
  EXPECT_NE(text.find("placement short of nodes while node(s) await a re-offer after a stop "
                      "placement=job start awaiting=10"),
            std::string::npos);
  EXPECT_NE(text.find(node_id(8).to_string()), std::string::npos);
  EXPECT_EQ(text.find(node_id(9).to_string()), std::string::npos);
}

TEST_F(RegistryTest, DropReservationsCountsTheReadmittedOnes) {
  admit(1);
  admit(2);
  admit(3);
  const NodeId v[] = {node_id(1), node_id(2), node_id(3)};
  reg.mark_victims(v, deployment(5), 100);
  reg.readmit_reservation(node_id(1), 100);
  reg.readmit_reservation(node_id(2), 100);
  EXPECT_EQ(reg.drop_reservations_for(deployment(5)), 2u);
  EXPECT_EQ(reg.preemption_pending(100), 3u);  // still Victim-marked
}

TEST_F(RegistryTest, MakeRoomEvictsTheLeastWorthKeeping) {
  struct Case {
    const char* name;
    std::vector<std::tuple<uint8_t, std::optional<std::string_view>, bool, TrustLevel>> nodes;
    uint8_t evicted;
  };
  const std::vector<Case> cases = {
      {"unstaked without owner goes first",
       {{1, "alice.vyre", true, TrustLevel::kSelfSigned},
        {2, std::nullopt, false, TrustLevel::kHardware}},
       2},
      {"equal keys: smaller id text",
       {{7, std::nullopt, false, TrustLevel::kSelfSigned},
        {3, std::nullopt, false, TrustLevel::kSelfSigned}},
       3},
      {"attested_build ranks with self_signed",
       {{7, std::nullopt, false, TrustLevel::kSelfSigned},
        {3, std::nullopt, false, TrustLevel::kAttestedBuild}},
       3},
      {"lower trust first",
       {{3, std::nullopt, false, TrustLevel::kHardware},
        {7, std::nullopt, false, TrustLevel::kNone}},
       7},
  };
  for (const auto& c : cases) {
    Registry r;
    std::vector<Conn> keep;
    for (const auto& [b, owner, staked, trust] : c.nodes) {
      keep.push_back(connection(ioc));
      r.admit(node(node_id(b), keep.back().tx, owner, staked, trust));
    }
    EXPECT_TRUE(r.make_room_for_admission(2, {})) << c.name;
    EXPECT_EQ(r.nodes().size(), 1u) << c.name;
    EXPECT_FALSE(r.get(node_id(c.evicted))) << c.name;
  }
}

TEST_F(RegistryTest, MakeRoomNeverEvictsProtectedNodesAndTrimsRemembered) {
  admit(1);
  admit(2);
  const NodeId prot[] = {node_id(1), node_id(2)};
  EXPECT_FALSE(reg.make_room_for_admission(2, prot));
  EXPECT_EQ(reg.nodes().size(), 2u);
  EXPECT_TRUE(reg.make_room_for_admission(3, prot));
  EXPECT_TRUE(reg.make_room_for_admission(0, prot));
  // Remembered records beyond the capacity: unowned first.
  Conn c = connection(ioc);
  reg.merge_known({NodeRecord::from(node(node_id(5), c.tx, "alice.vyre")),
                   NodeRecord::from(node(node_id(6), c.tx)),
                   NodeRecord::from(node(node_id(7), c.tx, "bob.vyre"))});
  EXPECT_FALSE(reg.make_room_for_admission(2, prot));  // trims, then finds no victim
  EXPECT_FALSE(reg.known().contains(node_id(6)));
  EXPECT_TRUE(reg.known().contains(node_id(5)));
  EXPECT_TRUE(reg.known().contains(node_id(7)));
}

// ------------------------------------------------------------ warm holds

TEST(WarmHolds, WindowZeroTurnsHoldsOff) {
  WarmHolds w(0, 16);
  EXPECT_FALSE(w.start(deployment(1), node_id(1), digest(1), 100));
  EXPECT_TRUE(w.of(deployment(1), 100).empty());
}

TEST(WarmHolds, RestartKeepsOneHoldWithTheNewWindow) {
  WarmHolds w(60, 16);
  ASSERT_TRUE(w.start(deployment(1), node_id(1), digest(1), 100));
  ASSERT_TRUE(w.start(deployment(1), node_id(1), digest(2), 130));
  auto of = w.of(deployment(1), 170);
  ASSERT_EQ(of.size(), 1u);
  EXPECT_EQ(of[0].second.since, 130u);
  EXPECT_EQ(of[0].second.model, digest(2));
}

TEST(WarmHolds, LongestWaitingFirstThenByNode) {
  WarmHolds w(60, 16);
  w.start(deployment(1), node_id(9), digest(1), 100);
  w.start(deployment(1), node_id(3), digest(1), 100);
  w.start(deployment(1), node_id(1), digest(1), 105);
  w.start(deployment(2), node_id(2), digest(1), 90);
  auto of = w.of(deployment(1), 110);
  ASSERT_EQ(of.size(), 3u);
  EXPECT_EQ(of[0].first, node_id(3));
  EXPECT_EQ(of[1].first, node_id(9));
  EXPECT_EQ(of[2].first, node_id(1));
}

TEST(WarmHolds, AHoldDueNowIsLapsedNotLive) {
  WarmHolds w(60, 16);
  w.start(deployment(1), node_id(1), digest(1), 100);
  EXPECT_TRUE(w.of(deployment(1), 160).empty());
  auto lapsed = w.take_lapsed(160);
  ASSERT_EQ(lapsed.size(), 1u);
  EXPECT_EQ(std::get<1>(lapsed[0]), node_id(1));
  EXPECT_TRUE(w.take_lapsed(160).empty());
}

TEST(WarmHolds, SuppressionsAndHeldModelsLiveAtLeastTenMinutes) {
  WarmHolds w(60, 16);
  w.suppressed().insert(NodeModel{node_id(1), digest(1)}, {}, 100);
  w.held_models().insert(DeploymentNode{deployment(1), node_id(1)}, digest(1), 100);
  EXPECT_TRUE(w.is_suppressed(node_id(1), digest(1), 699));
  EXPECT_FALSE(w.is_suppressed(node_id(1), digest(1), 700));
  EXPECT_TRUE(w.held_models().contains_live({deployment(1), node_id(1)}, 699));
}

// ------------------------------------------------------------ update drains

TEST_F(RegistryTest, TwelveDrainsSpendTheBudgetUntilTheFirstAgesOut) {
  Conn& c = admit(1);
  uint64_t t = 1'000'000;
  for (int i = 0; i < 12; ++i, t += 10) {
    ASSERT_EQ(reg.start_update_drain(node_id(1), c.tx, t).kind, DrainStart::Kind::kStarted) << i;
    ASSERT_EQ(reg.end_update_drain(node_id(1), c.tx, t + 1), DrainEnd::kEnded);
  }
  EXPECT_EQ(reg.start_update_drain(node_id(1), c.tx, t).kind, DrainStart::Kind::kBudgetSpent);
  // The first drain ended at 1'000'001; past 6 hours after that it no longer counts.
  EXPECT_EQ(reg.start_update_drain(node_id(1), c.tx, 1'000'001 + 21600).kind,
            DrainStart::Kind::kStarted);
}

TEST_F(RegistryTest, AnHourOfDrainingSpendsTheBudget) {
  Conn& c = admit(1);
  ASSERT_EQ(reg.start_update_drain(node_id(1), c.tx, 50'000).kind, DrainStart::Kind::kStarted);
  ASSERT_EQ(reg.end_update_drain(node_id(1), c.tx, 53'600), DrainEnd::kEnded);
  EXPECT_EQ(reg.start_update_drain(node_id(1), c.tx, 60'000).kind, DrainStart::Kind::kBudgetSpent);
}

TEST_F(RegistryTest, OnlyTheLastSixHoursOfASpanCount) {
  Conn& c = admit(1);
  const uint64_t h = 3600;
  const uint64_t now = 100 * h;
  // 7 hours ago to 5 hours ago: only its last hour lies within 6 hours.
  reg.update_drain_log().put(node_id(1), {UpdateDrainSpan{1, now - 5 * h, now - 7 * h}}, now);
  EXPECT_EQ(reg.start_update_drain(node_id(1), c.tx, now).kind, DrainStart::Kind::kBudgetSpent);
  reg.update_drain_log().take(node_id(1), now);
  reg.update_drain_log().put(node_id(1), {UpdateDrainSpan{1, now - 5 * h - 1, now - 7 * h}}, now);
  EXPECT_EQ(reg.start_update_drain(node_id(1), c.tx, now).kind, DrainStart::Kind::kStarted);
}

TEST_F(RegistryTest, RepeatedStartKeepsTheFirstSinceAndEndOutsideADrainChangesNothing) {
  Conn& c = admit(1);
  EXPECT_EQ(reg.end_update_drain(node_id(1), c.tx, 90), DrainEnd::kNotDraining);
  auto a = reg.start_update_drain(node_id(1), c.tx, 100);
  auto b = reg.start_update_drain(node_id(1), c.tx, 200);
  EXPECT_EQ(b.kind, DrainStart::Kind::kStarted);
  EXPECT_EQ(b.since, a.since);
  auto spans = reg.update_drain_log().take(node_id(1), 300);
  EXPECT_EQ(spans.size(), 1u);  // no second span
  EXPECT_FALSE(reg.is_placeable(node_id(1), PlacementPurpose::general(), 300));
}

TEST_F(RegistryTest, AnOldConnectionCannotStartOrEndTheDrain) {
  Conn& old = admit(1);
  Conn fresh = connection(ioc);
  ASSERT_EQ(reg.start_update_drain(node_id(1), old.tx, 100).kind, DrainStart::Kind::kStarted);
  reg.admit(node(node_id(1), fresh.tx));  // reconnect: no longer draining
  EXPECT_FALSE(reg.is_draining(node_id(1)));
  EXPECT_EQ(reg.start_update_drain(node_id(1), old.tx, 110).kind, DrainStart::Kind::kNotRegistered);
  EXPECT_EQ(reg.end_update_drain(node_id(1), old.tx, 110), DrainEnd::kNotRegistered);
  // Its history still counts: the orphaned span is closed by the next expiry pass.
  EXPECT_TRUE(reg.expire_update_drains(4000, 3600).empty());
  auto spans = reg.update_drain_log().take(node_id(1), 4000);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].closed, 1u);
  EXPECT_EQ(spans[0].end, 4000u);
}

TEST_F(RegistryTest, ExpiryTakesDrainsOlderThanTheBound) {
  Conn& a = admit(1);
  Conn& b = admit(2);
  reg.start_update_drain(node_id(1), a.tx, 1000);
  reg.start_update_drain(node_id(2), b.tx, 1001);
  EXPECT_EQ(reg.expire_update_drains(4601, 3600), std::vector<NodeId>{node_id(1)});
  EXPECT_TRUE(reg.is_draining(node_id(2)));
  EXPECT_FALSE(reg.is_draining(node_id(1)));
}

// ------------------------------------------------------------ broadcasts

TEST_F(RegistryTest, BroadcastSkipsUnregisteredAndCountsFullLanes) {
  Conn& a = admit(1);
  Conn& b = admit(2);
  ASSERT_TRUE(b.tx.try_send(TrainMsg{msg::JobStop{}}));
  ASSERT_TRUE(b.tx.try_send(TrainMsg{msg::JobStop{}}));  // control lane of 2: full
  const NodeId ids[] = {node_id(9), node_id(2), node_id(1)};
  reg.broadcast(ids, TrainMsg{msg::CoordinatorDraining{}});
  EXPECT_EQ(reg.control_frames_dropped(), 1u);
  EXPECT_EQ(reg.bulk_frames_dropped(), 0u);
  EXPECT_EQ(a.tx.queued_frames(), 1u);
  a.out.reset();  // a closed lane is not counted
  reg.broadcast(ids, TrainMsg{msg::CoordinatorDraining{}});
  EXPECT_EQ(reg.control_frames_dropped(), 2u);
}

TEST_F(RegistryTest, AtomicControlBroadcastIsAllOrNothing) {
  Conn& a = admit(1);
  Conn& b = admit(2);
  Conn& c = admit(3);
  ASSERT_TRUE(c.tx.try_send(TrainMsg{msg::JobStop{}}));
  ASSERT_TRUE(c.tx.try_send(TrainMsg{msg::JobStop{}}));
  const NodeId all[] = {node_id(1), node_id(2), node_id(3)};
  const TrainMsg decision{msg::TrainStreamDecision{}};
  EXPECT_EQ(reg.broadcast_atomic_control(all, decision).error(),
            "atomic broadcast participant unavailable");
  EXPECT_EQ(a.tx.queued_frames(), 0u);
  EXPECT_TRUE(a.tx.try_send(TrainMsg{msg::JobStop{}}));  // the slots came back
  EXPECT_TRUE(a.tx.try_send(TrainMsg{msg::JobStop{}}));
  a.out.reset();
  const NodeId missing[] = {node_id(2), node_id(8)};
  EXPECT_EQ(reg.broadcast_atomic_control(missing, decision).error(),
            "atomic broadcast participant disconnected");
  EXPECT_EQ(reg.broadcast_atomic_control(all, TrainMsg{msg::Microbatch{}}).error(),
            "atomic broadcast requires control frame");
  EXPECT_TRUE(reg.broadcast_atomic_control({}, decision));
  const NodeId one[] = {node_id(2)};
  EXPECT_TRUE(reg.broadcast_atomic_control(one, decision));
  EXPECT_EQ(b.tx.queued_frames(), 1u);
}

TEST_F(RegistryTest, AddressedPrimitiveCallsFollowTheGivenOrderAndShaping) {
  admit(1);
  Conn& full = admit(2);
  admit(3);
  ASSERT_TRUE(full.tx.try_send(TrainMsg{msg::JobStop{}}));
  ASSERT_TRUE(full.tx.try_send(TrainMsg{msg::JobStop{}}));
  protocol::PrimitiveCall call;
  call.call_id = 42;
  std::vector<NodeId> shaped;
  auto shape = [&](const NodeId& n, protocol::PrimitiveOp&) { shaped.push_back(n); };
  const NodeId targets[] = {node_id(3), node_id(9), node_id(2), node_id(1)};
  auto reached = reg.broadcast_primitive_addressed(targets, call, shape);
  EXPECT_EQ(reached, (std::vector<NodeId>{node_id(3), node_id(1)}));
  EXPECT_EQ(shaped, (std::vector<NodeId>{node_id(3), node_id(2), node_id(1)}));
  EXPECT_EQ(reg.control_frames_dropped(), 1u);
  auto deliveries = reg.primitive_deliveries(targets, call, shape);
  ASSERT_EQ(deliveries.size(), 3u);
  EXPECT_TRUE(deliveries[1].first.same_queues(full.tx));
  EXPECT_EQ(std::get<msg::Primitive>(deliveries[0].second).payload.call_id, 42u);
}

}  // namespace
}  // namespace quorvane::coordinator

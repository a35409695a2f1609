#include "node/stage/tie.h"

#include <gtest/gtest.h>

#include "node/dataplane/dataplane_test_support.h"
#include "node/stage/stage_test_support.h"

namespace quorvane::node {
namespace {

using namespace dataplane_testing;
using namespace std::chrono_literals;
using stage_testing::LinearStage;

protocol::OptimizerConfig every(uint32_t tie, uint32_t sparta) {
  protocol::OptimizerConfig o;
  o.tie_sync_interval = tie;
  o.sparta_sync_interval = sparta;
  return o;
}

TEST(Tie, DueOnFirstAndLastStagesAtTheInterval) {
  auto o = every(0, 5);
  for (uint64_t s : {5, 10, 15}) EXPECT_TRUE(tie_due(o, StageKind::kFirst, s)) << s;
  EXPECT_FALSE(tie_due(o, StageKind::kFirst, 0));
  EXPECT_FALSE(tie_due(o, StageKind::kLast, 7));
  EXPECT_FALSE(tie_due(o, StageKind::kMiddle, 5));
  EXPECT_FALSE(tie_due(o, StageKind::kSolo, 5));
  EXPECT_FALSE(tie_due(every(0, 0), StageKind::kFirst, 5));
  EXPECT_FALSE(tie_due(every(0xFFFFFFFF, 5), StageKind::kFirst, 5));
}

// Starts one in-process round of weight `w`; its result lands in `out`.
void spawn_round(asio::io_context& ioc, TieReconciler& r, const std::vector<float>& w, bool last,
                 MonoDuration wait, std::optional<std::vector<float>>& out) {
  asio::co_spawn(
      ioc,
      [&r, &w, &out, last, wait]() -> asio::awaitable<void> {
        auto aw = r.reconcile(w, last, wait);
        auto v = co_await std::move(aw);
        out.emplace(std::move(v));
      },
      asio::detached);
}

TEST(Tie, InProcessRoundsAverageAndCount) {
  asio::io_context ioc;
  TieReconciler r;
  std::optional<std::vector<float>> a, b;
  const std::vector<float> wa{1, 2};
  spawn_round(ioc, r, wa, false, 5s, a);
  const std::vector<float> wb{3, 6};
  spawn_round(ioc, r, wb, true, 5s, b);
  drive(ioc, [&] { return a && b; });
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, (std::vector<float>{2, 4}));
  EXPECT_EQ(*b, (std::vector<float>{2, 4}));
  EXPECT_EQ(r.rounds(), 1u);
  EXPECT_EQ(r.divergence_millionths(), 4'000'000u);
}

TEST(Tie, ARaggedPairKeepsBothWeights) {
  asio::io_context ioc;
  TieReconciler r;
  std::optional<std::vector<float>> a, b;
  const std::vector<float> wa{1, 2, 3, 4};
  spawn_round(ioc, r, wa, false, 5s, a);
  const std::vector<float> wb{5, 6, 7};
  spawn_round(ioc, r, wb, true, 5s, b);
  drive(ioc, [&] { return a && b; });
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 4u);
  EXPECT_EQ(b->size(), 3u);
  EXPECT_EQ(r.rounds(), 0u);
}

TEST(Tie, AnAbsentPartnerLetsTheRoundEndAtItsDeadline) {
  asio::io_context ioc;
  TieReconciler r;
  std::optional<std::vector<float>> a;
  const std::vector<float> wa{1, 2};
  spawn_round(ioc, r, wa, false, 50ms, a);
  drive(ioc, [&] { return a.has_value(); });
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (std::vector<float>{1, 2}));
  // The withdrawn entry does not pair with a later round.
  std::optional<std::vector<float>> b;
  const std::vector<float> wb{3, 6};
  spawn_round(ioc, r, wb, true, 50ms, b);
  drive(ioc, [&] { return b.has_value(); });
  EXPECT_EQ(*b, (std::vector<float>{3, 6}));
  EXPECT_EQ(r.rounds(), 0u);
}

// The first and last stage of a job over their own coordinator links; the
// test relays tie frames between them.
struct TiedPair {
  asio::io_context ioc;
  ScriptedCoordinator ca{ioc}, cb{ioc};
  std::unique_ptr<Transport> ta = ca.connect();
  std::unique_ptr<Transport> tb = cb.connect();
  crypto::Keypair ka = crypto::Keypair::generate();
  crypto::Keypair kb = crypto::Keypair::generate();
  protocol::MeshAssign aa, ab;
  LinearStage sa{1, 1}, sb{1, 2};
  size_t ra = 0, rb = 0;

  TiedPair() {
    for (auto* a : {&aa, &ab}) {
      a->job_id = job(1);
      a->epoch = 3;
      a->stage.num_stages = 2;
      a->optimizer = every(5, 0);
    }
    ab.stage.stage_index = 1;
    protocol::PeerRef pa = peer(1), pb = peer(2);
    pa.x25519_pubkey = ka.public_key;
    pb.x25519_pubkey = kb.public_key;
    aa.tie_partner = pb;
    ab.tie_partner = pa;
    sa.set_matrix({1, 2});
    sb.set_matrix({3, 6});
  }
  void relay() {
    while (ra < ca.received.size()) cb.send(ca.received[ra++]);
    while (rb < cb.received.size()) ca.send(cb.received[rb++]);
  }
  using R = std::optional<std::optional<uint32_t>>;
  std::pair<R, R> run(uint64_t step_a, uint64_t step_b, MonoDuration wait = 5s) {
    R a, b;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto aw = reconcile_tie_group(sa, step_a, ka, aa, *ta, StageKind::kFirst, nullptr, wait);
          a = co_await std::move(aw);
        },
        asio::detached);
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto aw = reconcile_tie_group(sb, step_b, kb, ab, *tb, StageKind::kLast, nullptr, wait);
          b = co_await std::move(aw);
        },
        asio::detached);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while ((!a || !b) && std::chrono::steady_clock::now() < end) {
      ioc.restart();
      ioc.run_one_for(2ms);
      relay();
    }
    return {a, b};
  }
};

TEST(Tie, TwoTransportsExchangeSealedWeightsAndBothInstallTheAverage) {
  TiedPair p;
  // A frame racing the round is set aside and comes back first afterwards.
  p.cb.send(replica_frame(1));
  drive(p.ioc, [&] { return p.tb->inbound_queued() == 1; });
  auto [a, b] = p.run(10, 10);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->has_value());
  EXPECT_TRUE(b->has_value());
  EXPECT_EQ(p.sa.tie_weight(), (std::vector<float>{2, 4}));
  EXPECT_EQ(p.sb.tie_weight(), (std::vector<float>{2, 4}));
  ASSERT_EQ(p.tb->pushback().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<msg::ReplicaSync>(p.tb->pushback().front().msg));
}

TEST(Tie, AnOlderPartnerStepIsDroppedAndTheRoundEndsUnchanged) {
  TiedPair p;
  p.aa.optimizer = p.ab.optimizer = every(1, 0);
  // Stage 0 is at step 10; its partner sends step 9: dropped, no average.
  auto [a, b] = p.run(10, 9, 300ms);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->has_value());
  EXPECT_EQ(p.sa.tie_weight(), (std::vector<float>{1, 2}));
  // The partner accepted the newer frame of step 10.
  EXPECT_TRUE(b->has_value());
  EXPECT_EQ(p.sb.tie_weight(), (std::vector<float>{2, 4}));
}

}  // namespace
}  // namespace quorvane::node

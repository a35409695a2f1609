#include "node/dataplane/pipeline_sessions.h"

#include <gtest/gtest.h>

#include "node/dataplane/dataplane_test_support.h"

namespace quorvane::node {
namespace {

using namespace dataplane_testing;
using namespace std::chrono_literals;

protocol::PeerRef peer_with_key(uint8_t id, const crypto::Keypair& kp) {
  protocol::PeerRef p = peer(id);
  p.x25519_pubkey = kp.public_key;
  return p;
}

// Two nodes of one job: stage 0 on `a`, stage 1 on `b`, each over its own
// scripted coordinator; the test relays what one sends to the other.
struct TwoStages {
  asio::io_context ioc;
  ScriptedCoordinator ca{ioc}, cb{ioc};
  std::unique_ptr<Transport> ta = ca.connect();
  std::unique_ptr<Transport> tb = cb.connect();
  crypto::Keypair ka = crypto::Keypair::generate();
  crypto::Keypair kb = crypto::Keypair::generate();
  protocol::MeshAssign aa, ab;
  size_t relayed_a = 0, relayed_b = 0;
  // Handshakes of `a` to drop instead of relaying.
  size_t drop_from_a = 0;
  // Nothing of `b` is relayed before this instant (a neighbour that starts late).
  MonoTime b_silent_until{};

  TwoStages() {
    aa.job_id = ab.job_id = job(1);
    aa.epoch = ab.epoch = 7;
    aa.stage.stage_index = 0;
    ab.stage.stage_index = 1;
    aa.stage.num_stages = ab.stage.num_stages = 2;
    aa.neighbors.next_stage = {peer_with_key(2, kb)};
    ab.neighbors.prev_stage = {peer_with_key(1, ka)};
  }
  void relay() {
    while (relayed_a < ca.received.size()) {
      auto m = ca.received[relayed_a++];
      if (std::holds_alternative<msg::SessionHandshake>(m) && drop_from_a > 0) {
        --drop_from_a;
        continue;
      }
      cb.send(m);
    }
    if (std::chrono::steady_clock::now() < b_silent_until) return;
    while (relayed_b < cb.received.size()) ca.send(cb.received[relayed_b++]);
  }
  using Result = std::optional<std::expected<PipelineSessions, StageError>>;
  // Runs both handshakes, relaying, until both end.
  std::pair<Result, Result> run_both(const WindowMode& ma, const WindowMode& mb,
                                     HandshakeTimings tm = {}) {
    Result ra, rb;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          ra = co_await establish_pipeline_sessions(*ta, ka, aa, StageRole::from_assignment(aa), ma,
                                                    false, false, tm);
        },
        asio::detached);
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          rb = co_await establish_pipeline_sessions(*tb, kb, ab, StageRole::from_assignment(ab), mb,
                                                    false, false, tm);
        },
        asio::detached);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while ((!ra || !rb) && std::chrono::steady_clock::now() < end) {
      ioc.restart();
      ioc.run_one_for(2ms);
      relay();
    }
    return {std::move(ra), std::move(rb)};
  }
  AutonomousWindow window(const protocol::MeshAssign& a) {
    return AutonomousWindow{EndingWatch{a.job_id, a.epoch, false, RefreshWake::kAutonomous}, 600s};
  }
};

TEST(PipelineSessions, NeighboursDeriveMatchingKeys) {
  PlaneLog log;
  TwoStages s;
  auto [ra, rb] = s.run_both(s.window(s.aa), s.window(s.ab));
  ASSERT_TRUE(ra && ra->has_value());
  ASSERT_TRUE(rb && rb->has_value());
  PipelineSessions& a = **ra;
  PipelineSessions& b = **rb;
  EXPECT_EQ(a.epoch, 7u);
  EXPECT_TRUE(a.next && !a.prev);
  EXPECT_TRUE(b.prev && !b.next);
  // The first stage sent exactly one handshake, to stage 1.
  size_t sent = 0;
  for (const auto& m : s.ca.received) {
    if (auto* h = std::get_if<msg::SessionHandshake>(&m)) {
      ++sent;
      EXPECT_EQ(h->payload.to_stage, 1u);
      EXPECT_EQ(h->payload.from_stage, 0u);
    }
  }
  EXPECT_EQ(sent, 1u);
  const std::vector<uint8_t> aad = {1, 2}, data = {9, 8, 7};
  auto frame = (*a.next_mut())->seal(aad, data);
  ASSERT_TRUE(frame);
  auto plain = (*b.prev_mut())->open(frame->seq, aad, frame->ciphertext);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, data);
  auto back = (*b.prev_mut())->seal(aad, data);
  EXPECT_TRUE((*a.next_mut())->open(back->seq, aad, back->ciphertext));
  EXPECT_EQ(log.count("established forward-secret pipeline session(s) epoch=7 my_stage=0 "
                      "with_next=true with_prev=false"),
            1u);
}

TEST(PipelineSessions, ASoloStageHasNoSessionsAndSendsNothing) {
  Link link;
  ASSERT_TRUE(link.t);
  auto a = assignment(1, 3);
  a.neighbors.prev_stage.clear();
  a.neighbors.next_stage.clear();
  a.stage.stage_index = 0;
  auto kp = crypto::Keypair::generate();
  const WindowMode mode = AutonomousWindow{};
  auto r = run(link.ioc, establish_pipeline_sessions(*link.t, kp, a, StageRole::from_assignment(a),
                                                     mode, false, false));
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->epoch, 0u);
  EXPECT_FALSE((*r)->next || (*r)->prev);
  settle(link.ioc);
  EXPECT_TRUE(link.coord.received.empty());
}

TEST(PipelineSessions, StrayHandshakesAreSortedAndRacingFramesKept) {
  PlaneLog log;
  TwoStages s;
  // Frames racing the handshake on stage 1's link, before stage 0 speaks:
  // a handshake for another stage, a stale one, a later epoch's one, and
  // 1024 small microbatches: 1025 frames for a list of 1024.
  protocol::SessionHandshake wrong{job(1), 7, 0, 5, {}};
  protocol::SessionHandshake stale{job(1), 6, 0, 1, {}};
  protocol::SessionHandshake later{job(1), 8, 0, 1, {}};
  std::vector<protocol::TrainMsg> racing = {
      msg::SessionHandshake{wrong}, msg::SessionHandshake{stale}, msg::SessionHandshake{later}};
  for (uint64_t i = 0; i < 1024; ++i) racing.push_back(mb_frame(i + 1, 1, 7));
  for (const auto& m : racing) s.cb.send(m);
  drive(s.ioc, [&] { return s.tb->inbound_queued() == racing.size(); });
  auto [ra, rb] = s.run_both(s.window(s.aa), s.window(s.ab));
  ASSERT_TRUE(ra && ra->has_value());
  ASSERT_TRUE(rb && rb->has_value());
  EXPECT_EQ(log.count("session handshake: wrong job/target — dropped from_stage=0 to_stage=5"), 1u);
  EXPECT_EQ(log.count("session handshake: stale epoch — dropped hs_epoch=6 epoch=7"), 1u);
  EXPECT_EQ(log.count("dropped racing frames dropped=1"), 1u);
  // The later handshake leads the put-back frames, then 1023 microbatches in order.
  auto& q = s.tb->pushback();
  ASSERT_EQ(q.size(), 1024u);
  EXPECT_EQ(q.front().msg, msg::SessionHandshake{later});
  EXPECT_EQ(q[1].msg, mb_frame(1, 1, 7));
  EXPECT_EQ(q.back().msg, mb_frame(1023, 1, 7));
}

TEST(PipelineSessions, ALostHandshakeIsSentAgainAtTheNextTick) {
  TwoStages s;
  s.drop_from_a = 1;
  s.b_silent_until = std::chrono::steady_clock::now() + 150ms;
  HandshakeTimings tm;
  tm.resend_tick = 50ms;
  auto [ra, rb] = s.run_both(s.window(s.aa), s.window(s.ab), tm);
  ASSERT_TRUE(ra && ra->has_value());
  ASSERT_TRUE(rb && rb->has_value());
  size_t sent = 0;
  for (const auto& m : s.ca.received) sent += std::holds_alternative<msg::SessionHandshake>(m);
  EXPECT_GE(sent, 2u);
}

TEST(PipelineSessions, DrivenWindowWaitsForACallThenTimesOut) {
  Link link;
  ASSERT_TRUE(link.t);
  auto a = assignment(1, 3);
  a.stage.stage_index = 1;
  auto kp = crypto::Keypair::generate();
  auto hb = std::make_shared<HeartbeatState>();
  const WindowMode mode = DrivenWindow{hb};
  HandshakeTimings tm;
  tm.window = 200ms;
  tm.resend_tick = 50ms;
  std::optional<std::expected<PipelineSessions, StageError>> r;
  asio::co_spawn(
      link.ioc,
      [&]() -> asio::awaitable<void> {
        r = co_await establish_pipeline_sessions(*link.t, kp, a, StageRole::from_assignment(a),
                                                 mode, false, false, tm);
      },
      asio::detached);
  // Unarmed: nothing times out, the loop is parked.
  drive(
      link.ioc, [] { return false; }, 400ms);
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(hb->loop_parked);
  protocol::PrimitiveCall call;
  call.job_id = job(1);
  call.epoch = 3;
  link.coord.send(msg::Primitive{call});
  drive(
      link.ioc, [&] { return r.has_value(); }, 3000ms);
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(message(r->error()), "recv session_handshake: timeout");
  EXPECT_FALSE(hb->loop_parked);
  // The arming call is back for the loop.
  ASSERT_EQ(link.t->pushback().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<msg::Primitive>(link.t->pushback().front().msg));
}

TEST(PipelineSessions, EndingsAndRefreshesEndTheHandshake) {
  Link link;
  ASSERT_TRUE(link.t);
  auto a = assignment(1, 3);
  auto kp = crypto::Keypair::generate();
  const WindowMode w =
      AutonomousWindow{EndingWatch{job(1), 3, false, RefreshWake::kAutonomous}, 600s};
  link.queue({mb_frame(1, 1, 3), stop_frame(1, 3)});
  auto r = run(link.ioc, establish_pipeline_sessions(*link.t, kp, a, StageRole::from_assignment(a),
                                                     w, false, false));
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_TRUE(std::holds_alternative<SessionEnding>(r->error()));
  EXPECT_EQ(link.remaining(),
            (std::vector<protocol::TrainMsg>{mb_frame(1, 1, 3), stop_frame(1, 3)}));
  // After a refresh that changed the next stage, a further refresh ends it.
  auto refresh = assignment(1, 4, 7, 9);
  link.queue({mb_frame(2, 1, 3), assign_frame(refresh), mb_frame(3, 1, 3)});
  auto r2 = run(link.ioc, establish_pipeline_sessions(*link.t, kp, a, StageRole::from_assignment(a),
                                                      w, false, true));
  ASSERT_TRUE(r2 && !r2->has_value());
  EXPECT_TRUE(std::holds_alternative<NeighbourChanged>(r2->error()));
  EXPECT_EQ(link.remaining(), (std::vector<protocol::TrainMsg>{
                                  mb_frame(2, 1, 3), assign_frame(refresh), mb_frame(3, 1, 3)}));
}

}  // namespace
}  // namespace quorvane::node

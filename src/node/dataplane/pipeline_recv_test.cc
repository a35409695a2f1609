#include "node/dataplane/pipeline_recv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "node/dataplane/dataplane_test_support.h"

namespace quorvane::node {
namespace {

using namespace dataplane_testing;
using namespace std::chrono_literals;

// Waits in these tests time out after one second.
struct OneSecondTimeout : ::testing::Environment {
  void SetUp() override { setenv("QUORVANE_PIPELINE_RECV_TIMEOUT_S", "1", 1); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new OneSecondTimeout);

struct Stage {
  protocol::MeshAssign current = assignment(1, 1);
  RecvBound bound{std::nullopt, std::nullopt, 600s};
  EndingWatch watch{job(1), 1, false, RefreshWake::kAutonomous};
  ReplicaSyncInbox inbox;
  RefreshSlot slot;
  PipelineSessions sessions;
  ReplayGuard guard{4096};

  RecvContext ctx(Transport& t) {
    return RecvContext{t, bound, watch, inbox, slot, current, sessions, &guard, 1};
  }
};

TEST(PipelineRecv, TimeoutFromTheEnvironment) {
  struct Case {
    const char* value;
    uint64_t want;
  };
  for (const Case& c : {Case{nullptr, 120}, Case{"0", 120}, Case{"abc", 120}, Case{"+", 120},
                        Case{"+30", 30}, Case{"45", 45}, Case{"-5", 120}, Case{"", 120},
                        Case{"99999999999999999999999", 120}, Case{"3 ", 120}}) {
    if (c.value) {
      setenv("QUORVANE_PIPELINE_RECV_TIMEOUT_S", c.value, 1);
    } else {
      unsetenv("QUORVANE_PIPELINE_RECV_TIMEOUT_S");
    }
    EXPECT_EQ(pipeline_recv_timeout(), c.want) << (c.value ? c.value : "unset");
  }
  setenv("QUORVANE_PIPELINE_RECV_TIMEOUT_S", "1", 1);
}

TEST(PipelineRecv, WaitLengthTable) {
  unsetenv("QUORVANE_PIPELINE_RECV_TIMEOUT_S");
  const MonoTime now = std::chrono::steady_clock::now();
  struct Case {
    std::optional<MonoDuration> extended;
    std::optional<MonoTime> since;
    MonoDuration ceiling;
    MonoDuration want;
  };
  const std::vector<Case> cases = {
      {900s, std::nullopt, 600s, 540s}, {60s, std::nullopt, 600s, 120s},
      {900s, now - 500s, 600s, 120s},   {std::nullopt, std::nullopt, 600s, 120s},
      {300s, now - 100s, 600s, 300s},   {900s, std::nullopt, 30s, 120s},
  };
  for (const auto& c : cases) {
    RecvBound b{c.extended, c.since, c.ceiling};
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(b.wait_from(now)).count(),
              std::chrono::duration_cast<std::chrono::seconds>(c.want).count());
  }
  setenv("QUORVANE_PIPELINE_RECV_TIMEOUT_S", "1", 1);
}

TEST(PipelineRecv, ReplayGuardForgetsTheOldestBeyondCapacity) {
  ReplayGuard g(4096);
  const ReplayGuard::Key k{1, 7, 0, 1};
  EXPECT_TRUE(g.admit(k));
  EXPECT_FALSE(g.admit(k));
  for (uint64_t i = 0; i < 4095; ++i) ASSERT_TRUE(g.admit({1, 100 + i, 0, 1}));
  EXPECT_FALSE(g.admit(k));
  ASSERT_TRUE(g.admit({1, 99999, 0, 1}));  // the 4097th key evicts k
  EXPECT_TRUE(g.admit(k));
}

TEST(PipelineRecv, SessionRefusalsWarnAtPowersOfTwo) {
  PlaneLog log;
  PipelineSessions s;
  s.prev.emplace();
  uint64_t refusals = 0;
  auto env = envelope(1, 0, 1, 3, 1, 0);
  EXPECT_FALSE(refused_by_session(s, env, false, refusals));  // nothing opened yet
  for (uint64_t seq = 0; seq <= 10; ++seq) s.prev->window.admit(seq);
  std::vector<uint64_t> logged;
  for (int i = 0; i < 9; ++i) {
    env.seq = static_cast<uint64_t>(i);
    const size_t before = log.count("dropped a frame its session refuses");
    EXPECT_TRUE(refused_by_session(s, env, false, refusals));
    if (log.count("dropped a frame its session refuses") > before) logged.push_back(refusals);
  }
  EXPECT_EQ(logged, (std::vector<uint64_t>{1, 2, 4, 8}));
  env.seq = 11;
  EXPECT_FALSE(refused_by_session(s, env, false, refusals));
  // A gradient is previewed against the next stage's session, absent here.
  EXPECT_FALSE(refused_by_session(s, envelope(1, 2, 1, 3, 1, 0), true, refusals));
}

// The preview refuses exactly what opening would: at the window's lower
// boundary a sequence number 2048 below the highest is too old, 2047 below
// is still accepted once.
TEST(PipelineRecv, SessionPreviewMatchesTheReplayWindowAtItsBoundary) {
  PipelineSessions s;
  s.next.emplace();
  s.next->window.admit(3000);
  uint64_t refusals = 0;
  auto env = envelope(1, 2, 1, 3, 1, 3000 - 2048);
  EXPECT_TRUE(refused_by_session(s, env, true, refusals));
  env.seq = 3000 - 2047;
  EXPECT_FALSE(refused_by_session(s, env, true, refusals));
  s.next->window.admit(3000 - 2047);
  EXPECT_TRUE(refused_by_session(s, env, true, refusals));
  env.seq = 3000;
  EXPECT_TRUE(refused_by_session(s, env, true, refusals));
  env.seq = 3001;
  EXPECT_FALSE(refused_by_session(s, env, true, refusals));
  EXPECT_EQ(refusals, 3u);
}

TEST(PipelineRecv, SessionsNameTheirEpochWhenAbsent) {
  PipelineSessions s;
  s.epoch = 4;
  EXPECT_EQ(message(s.next_mut().error()), "no established session with next stage (epoch 4)");
  EXPECT_EQ(message(s.prev_mut().error()), "no established session with prev stage (epoch 4)");
}

TEST(PipelineRecv, WantedGradientComesBackWithQueuedFramesInOrder) {
  Link link;
  ASSERT_TRUE(link.t);
  Stage st;
  link.queue({mb_frame(1), mb_frame(2), grad_frame(5), mb_frame(3)});
  auto got = run(link.ioc, recv_grad_for(st.ctx(*link.t), 5));
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->microbatch_id, 5u);
  EXPECT_EQ(link.remaining(),
            (std::vector<protocol::TrainMsg>{mb_frame(1), mb_frame(2), mb_frame(3)}));
  EXPECT_EQ(link.t->budget()->usage().bulk_frames, 0u);
}

TEST(PipelineRecv, ExactMicrobatchStaleAndReplayed) {
  PlaneLog log;
  Link link;
  ASSERT_TRUE(link.t);
  Stage st;
  st.current = assignment(1, 2);
  st.watch.epoch = 2;
  // Epoch one below is dropped; 3 is deferred; 2 (epoch 2) is returned.
  link.queue({mb_frame(2, 1, 1), mb_frame(3, 1, 2), mb_frame(2, 1, 2)});
  auto got = run(link.ioc, recv_microbatch_exact_for(st.ctx(*link.t), 2));
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->epoch, 2u);
  EXPECT_EQ(log.count("pipeline: dropped stale-epoch microbatch frame_epoch=1 serving_epoch=2"),
            1u);
  EXPECT_EQ(link.remaining(), (std::vector<protocol::TrainMsg>{mb_frame(3, 1, 2)}));
  // The same key again is a replay; the next (higher epoch) one is taken.
  link.queue({mb_frame(2, 1, 2), mb_frame(2, 1, 3)});
  auto again = run(link.ioc, recv_microbatch_exact_for(st.ctx(*link.t), 2));
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->epoch, 3u);
  EXPECT_EQ(log.count("pipeline: dropped replayed microbatch src_stage=0 mb=2"), 1u);
}

TEST(PipelineRecv, CompletionStopShortensTheFinalStepAndStaysQueued) {
  Link link;
  ASSERT_TRUE(link.t);
  Stage st;
  st.watch.await_completion = true;
  const auto stop = stop_frame(1, 1, protocol::JobStopKind::kCompletion);
  link.queue({mb_frame(4), stop});
  auto got = run(link.ioc, recv_grad_for(st.ctx(*link.t), 9));
  ASSERT_TRUE(got && !got->has_value());
  EXPECT_TRUE(std::holds_alternative<FinalStepWaitElapsed>(got->error()));
  EXPECT_EQ(link.remaining(), (std::vector<protocol::TrainMsg>{mb_frame(4), stop}));
  // Without the final step, the same wait times out with the kind's name.
  link.queue({mb_frame(4)});
  st.watch.await_completion = false;
  auto plain = run(link.ioc, recv_grad_for(st.ctx(*link.t), 9));
  ASSERT_TRUE(plain && !plain->has_value());
  EXPECT_EQ(message(plain->error()), "recv gradient: timeout");
  EXPECT_EQ(link.remaining(), std::vector<protocol::TrainMsg>{mb_frame(4)});
}

TEST(PipelineRecv, DrivenWaitsDeferHandoffs) {
  Link link;
  ASSERT_TRUE(link.t);
  Stage st;
  st.watch.wake = RefreshWake::kDriven;
  protocol::StageHandoff h;
  h.job_id = job(1);
  h.assignment = assignment(1, 1);
  link.queue({msg::StageHandoff{h}, stop_frame(1, 1), mb_frame(1)});
  auto got = run(link.ioc, recv_microbatch_for(st.ctx(*link.t)));
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(link.remaining(),
            (std::vector<protocol::TrainMsg>{msg::StageHandoff{h}, stop_frame(1, 1)}));
}

TEST(PipelineRecv, OnlyAPreviousStageChangeHoldsTheMicrobatchBack) {
  Link link;
  ASSERT_TRUE(link.t);
  Stage st;
  link.queue({assign_frame(assignment(1, 2, 7, 9)), mb_frame(1)});
  auto got = run(link.ioc, recv_microbatch_for(st.ctx(*link.t)));
  ASSERT_TRUE(got && got->has_value());
  ASSERT_TRUE(st.slot);
  EXPECT_EQ(st.slot->epoch, 2u);

  Stage st2;
  link.queue({assign_frame(assignment(1, 2, 4, 8)), mb_frame(1)});
  auto held = run(link.ioc, recv_microbatch_for(st2.ctx(*link.t)));
  ASSERT_TRUE(held && !held->has_value());
  EXPECT_TRUE(std::holds_alternative<NeighbourChanged>(held->error()));
  EXPECT_EQ(link.remaining(), std::vector<protocol::TrainMsg>{mb_frame(1)});
}

TEST(PipelineRecv, ChannelClosedIsDisconnected) {
  Link link;
  ASSERT_TRUE(link.t);
  Stage st;
  link.queue({mb_frame(1)});
  link.coord.close();
  drive(link.ioc, [&] { return link.t->link_down(); });
  auto got = run(link.ioc, recv_grad_for(st.ctx(*link.t), 3));
  ASSERT_TRUE(got && !got->has_value());
  EXPECT_TRUE(std::holds_alternative<Disconnected>(got->error()));
}

// Whatever a wait ends with (its frame, an ending, a neighbour change), the
// frames it did not consume come out of the transport in arrival order.
TEST(PipelineRecv, ArrivalOrderIsKeptAcrossEveryOutcome) {
  std::mt19937 rng(20261218);
  Link link;
  ASSERT_TRUE(link.t);
  enum Terminal { kWanted, kEnding, kRefresh, kNone };
  int outcomes[4] = {};
  for (int trial = 0; trial < 60; ++trial) {
    Stage st;
    const auto terminal = static_cast<Terminal>(trial % 3);
    std::vector<protocol::TrainMsg> frames;
    std::vector<bool> consumed;
    const int n = 2 + static_cast<int>(rng() % 12);
    const int at = static_cast<int>(rng() % (n + 1));
    uint64_t tag = 100;
    for (int i = 0; i <= n; ++i) {
      if (i == at) {
        if (terminal == kWanted) {
          frames.push_back(grad_frame(7));
        } else if (terminal == kEnding) {
          frames.push_back(stop_frame(1, 1));
        } else {
          frames.push_back(assign_frame(assignment(1, 2, 4, 8)));
        }
        consumed.push_back(terminal != kEnding);
        continue;
      }
      switch (rng() % 5) {
        case 0:
          frames.push_back(mb_frame(tag++));  // an unwanted microbatch for this stage
          consumed.push_back(false);
          break;
        case 1:
          frames.push_back(grad_frame(tag++, 2));  // another stage's gradient
          consumed.push_back(false);
          break;
        case 2:
          frames.push_back(stop_frame(2, tag++));  // another job's stop
          consumed.push_back(false);
          break;
        case 3:
          frames.push_back(assign_frame(assignment(3, tag++)));  // another job's assignment
          consumed.push_back(false);
          break;
        default:
          frames.push_back(replica_frame(tag++));  // to the inbox
          consumed.push_back(true);
          break;
      }
    }
    link.queue(frames);
    auto got = run(link.ioc, recv_grad_for(st.ctx(*link.t), 7));
    ASSERT_TRUE(got);
    // What the wait took: up to and including the terminal frame, or all of
    // them on a neighbour change (it drains the queue before giving up).
    const size_t taken = terminal == kRefresh ? frames.size() : static_cast<size_t>(at) + 1;
    std::vector<protocol::TrainMsg> want;
    for (size_t i = 0; i < frames.size(); ++i) {
      if (i < taken && consumed[i]) continue;
      want.push_back(frames[i]);
    }
    switch (terminal) {
      case kWanted:
        ASSERT_TRUE(got->has_value()) << message(got->error());
        EXPECT_EQ((*got)->microbatch_id, 7u);
        break;
      case kEnding:
        ASSERT_FALSE(got->has_value());
        EXPECT_TRUE(std::holds_alternative<SessionEnding>(got->error()));
        break;
      default:
        ASSERT_FALSE(got->has_value());
        EXPECT_TRUE(std::holds_alternative<NeighbourChanged>(got->error()));
        ASSERT_TRUE(st.slot);
        break;
    }
    ++outcomes[terminal];
    ASSERT_EQ(link.remaining(), want) << "trial " << trial;
    EXPECT_EQ(link.t->budget()->usage().bulk_frames, 0u);
  }
  EXPECT_EQ(outcomes[kWanted] + outcomes[kEnding] + outcomes[kRefresh], 60);

  // And when nothing ends the wait: every frame is back, in order, after the timeout.
  Stage st;
  const std::vector<protocol::TrainMsg> frames = {mb_frame(1), stop_frame(2, 3), grad_frame(2, 2),
                                                  assign_frame(assignment(3, 1))};
  link.queue(frames);
  auto got = run(link.ioc, recv_grad_for(st.ctx(*link.t), 7));
  ASSERT_TRUE(got && !got->has_value());
  EXPECT_EQ(message(got->error()), "recv gradient: timeout");
  EXPECT_EQ(link.remaining(), frames);
}

}  // namespace
}  // namespace quorvane::node

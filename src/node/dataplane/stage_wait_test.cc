#include "node/dataplane/stage_wait.h"

#include <gtest/gtest.h>

#include "node/dataplane/dataplane_test_support.h"

namespace quorvane::node {
namespace {

using namespace dataplane_testing;

// A deadline abandons the queue's wake-up wait; other waiters on the same
// signal stay registered and in order, and no frame is lost to the deadline.
TEST(StageWait, DeadlinesCancelOnlyTheirOwnWait) {
  Link link;
  ASSERT_TRUE(link.t);
  WakeSignal* sig = link.t->inbound_signal();
  ASSERT_NE(sig, nullptr);
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        link.ioc,
        [&, seen = sig->arm()]() -> asio::awaitable<void> {
          co_await sig->wait(seen);
          ++woken;
        },
        asio::detached);
  }
  settle(link.ioc);
  EXPECT_EQ(sig->waiting(), 3u);
  for (int round = 0; round < 5; ++round) {
    auto w = run(link.ioc, recv_until(*link.t, std::chrono::steady_clock::now() + 20ms));
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->frame);
    EXPECT_FALSE(w->closed);
    EXPECT_EQ(sig->waiting(), 3u);
  }
  link.queue({mb_frame(1)});
  drive(link.ioc, [&] { return woken == 3; });
  EXPECT_EQ(woken, 3);
  auto w = run(link.ioc, recv_until(*link.t, std::chrono::steady_clock::now() + 20ms));
  ASSERT_TRUE(w && w->frame);
  EXPECT_EQ(w->frame->msg, mb_frame(1));
}

TEST(StageWait, PushbackComesFirstAndAClosedLinkEndsTheWait) {
  Link link;
  ASSERT_TRUE(link.t);
  link.queue({mb_frame(2)});
  link.t->pushback().push_back(Held{mb_frame(1), std::nullopt});
  auto a = run(link.ioc, recv_until(*link.t, std::nullopt));
  auto b = run(link.ioc, recv_until(*link.t, std::nullopt));
  ASSERT_TRUE(a && a->frame && b && b->frame);
  EXPECT_EQ(a->frame->msg, mb_frame(1));
  EXPECT_EQ(b->frame->msg, mb_frame(2));
  link.coord.close();
  auto c = run(link.ioc, recv_until(*link.t, std::nullopt));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->closed);
}

}  // namespace
}  // namespace quorvane::node

#include "coordinator/state/outbox.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

namespace quorvane::coordinator {
namespace {

namespace asio = boost::asio;
using protocol::JobId;

using TestOutbox = Outbox<std::string, int, std::string>;

struct TestInner {
  TestOutbox outbox;
};

protocol::SessionReady ready(JobId j, uint64_t epoch) {
  protocol::SessionReady r;
  r.job_id = j;
  r.epoch = epoch;
  return r;
}

TEST(Outbox, OneReadyNoticePerJobTheNewestWins) {
  TestOutbox o;
  JobId a = JobId::make(), b = JobId::make();
  o.queue_session_ready(ready(a, 1));
  o.queue_session_ready(ready(b, 1));
  o.queue_session_ready(ready(a, 2));
  ASSERT_EQ(o.session_ready.size(), 2u);
  EXPECT_EQ(o.session_ready[0].job_id, a);
  EXPECT_EQ(o.session_ready[0].epoch, 2u);
  protocol::SessionError e;
  e.message = "gone";
  o.queue_session_end(a, e);
  o.queue_session_end(a, e);
  EXPECT_EQ(o.session_errors.size(), 2u);
  EXPECT_TRUE(o.session_errors[0].ends_session);
  auto taken = o.take();
  EXPECT_TRUE(o.empty());
  EXPECT_FALSE(taken.empty());
}

// Everything queued under the lock is sent after the lock was released, in
// the fixed order; at each send no guard is alive.
TEST(Outbox, SentAfterReleaseInOrder) {
  asio::io_context io;
  TimedMutex<TestInner> inner(TestInner{});
  struct Sink {
    TimedMutex<TestInner>* m;
    std::vector<std::string> log;
    void held_check() {
      EXPECT_EQ(m->counters().wait_count.load(), m->counters().hold_count.load())
          << "a send happened while the lock was held";
    }
    void session_error(QueuedSessionError e) {
      held_check();
      log.push_back("error:" + e.error.message);
    }
    void session_warming(protocol::SessionWarming) {
      held_check();
      log.push_back("warming");
    }
    void session_ready(protocol::SessionReady) {
      held_check();
      log.push_back("ready");
    }
    void client_reply(std::string s) {
      held_check();
      log.push_back("reply:" + s);
    }
    void stream_progress(int p) {
      held_check();
      log.push_back("progress:" + std::to_string(p));
    }
    void node_frame(std::string f) {
      held_check();
      log.push_back("frame:" + f);
    }
  } sink{&inner, {}};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto g = co_await inner.lock();
        g->outbox.node_frames.push_back("f");
        g->outbox.stream_progress.push_back(3);
        g->outbox.client_replies.push_back("r");
        g->outbox.queue_session_ready(ready(JobId::make(), 1));
        protocol::SessionWarming w;
        g->outbox.queue_session_warming(w);
        protocol::SessionError e;
        e.message = "x";
        g->outbox.queue_session_end(JobId::make(), e);
        co_await release_and_flush(inner, std::move(g), sink);
        // Nothing queued: nothing sent, no second lock.
        auto g2 = co_await inner.lock();
        co_await release_and_flush(inner, std::move(g2), sink);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(sink.log, (std::vector<std::string>{"error:x", "warming", "ready", "reply:r",
                                                "progress:3", "frame:f"}));
  EXPECT_EQ(inner.counters().wait_count.load(), 3u);
}

}  // namespace
}  // namespace quorvane::coordinator

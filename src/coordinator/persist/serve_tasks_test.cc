#include "coordinator/persist/serve_tasks.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "coordinator/persist/test_support.h"

namespace quorvane::coordinator {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::Runtime;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A serve task that ends when the stop fires.
asio::awaitable<void> polite(StopSignal s) { co_await s.fired(); }

// A serve task that ignores the stop and only an abort ends.
asio::awaitable<void> stubborn() { co_await sleep_for(1h); }

// A serve task that fails when the stop fires.
asio::awaitable<void> failing(StopSignal s) {
  co_await s.fired();
  throw std::runtime_error("connection lost");
}

TEST(StopWriters, WithNoServeTasksItReturnsAtOnceAndStillClosesTheFence) {
  Runtime rt;
  LogCapture log;
  ServeTasks tasks;
  WriteFence fence;
  const auto before = std::chrono::steady_clock::now();
  auto counts = rt.run(stop_writers(tasks, fence, 3000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(counts, (StopCounts{0, 0}));
  EXPECT_TRUE(fence.stopped());
  EXPECT_FALSE(fence.enter(Seam::kWal).has_value());
  EXPECT_NE(log.text().find("info connection tasks and batch workers stopped; state-base writes "
                            "fenced off finished=0 aborted=0"),
            std::string::npos)
      << log.text();
}

TEST(StopWriters, TasksThatEndInTimeAreFinishedTheRestAbortedAtTheLimit) {
  Runtime rt;
  LogCapture log;
  ServeTasks tasks;
  WriteFence fence;
  auto ex = rt.io().get_executor();
  ASSERT_TRUE(tasks.spawn(ex, polite(tasks.signal())));
  ASSERT_TRUE(tasks.spawn(ex, failing(tasks.signal())));
  ASSERT_TRUE(tasks.spawn(ex, stubborn()));
  auto counts = rt.run(stop_writers(tasks, fence, 50ms));
  EXPECT_EQ(counts, (StopCounts{2, 1}));
  EXPECT_NE(log.text().find("warning connection tasks did not stop in time: aborting the rest "
                            "finished=2 aborted=1 timeout_ms=50"),
            std::string::npos)
      << log.text();
  // A task started after the stop is refused; a second stop finds nothing.
  EXPECT_FALSE(tasks.spawn(ex, polite(tasks.signal())));
  EXPECT_EQ(rt.run(tasks.stop(50ms)), (StopCounts{0, 0}));
}

TEST(StopWriters, TheStopSignalFiredAfterTheStopReturnsAtOnce) {
  Runtime rt;
  ServeTasks tasks;
  rt.run(tasks.stop(10ms));
  StopSignal s = tasks.signal();
  EXPECT_TRUE(s.is_fired());
  rt.run(s.fired());
}

TEST(StopWriters, AWriteInsideTheFenceEndsBeforeStopWritersReturns) {
  Runtime rt;
  ServeTasks tasks;
  WriteFence fence;
  bool write_done = false;
  auto ex = rt.io().get_executor();
  // A serve task in the middle of a state-base write when the stop fires.
  ASSERT_TRUE(tasks.spawn(ex, [](StopSignal s, WriteFence f, bool& done) -> asio::awaitable<void> {
    auto guard = f.enter(Seam::kRecordBook);
    co_await s.fired();
    co_await sleep_for(20ms);
    done = true;
  }(tasks.signal(), fence, write_done)));
  rt.run(stop_writers(tasks, fence, 3000ms));
  EXPECT_TRUE(write_done);
  EXPECT_EQ(fence.active(), 0u);
  EXPECT_FALSE(fence.enter(Seam::kManifest).has_value());
}

}  // namespace
}  // namespace quorvane::coordinator

#include "node/stage/train_worker.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "node/stage/stage_test_support.h"

namespace quorvane::node {
namespace {

using namespace std::chrono_literals;

// A stage that counts its own destruction.
class Counted : public stage_testing::LinearStage {
 public:
  explicit Counted(std::atomic<int>* destroyed) : LinearStage(2, 1), destroyed_(destroyed) {}
  ~Counted() override { destroyed_->fetch_add(1); }

 private:
  std::atomic<int>* destroyed_;
};

template <class T>
std::optional<T> run_on(asio::io_context& ioc, asio::awaitable<T> a) {
  std::optional<T> out;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto v = co_await std::move(a);
        out.emplace(std::move(v));
      },
      asio::detached);
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!out && std::chrono::steady_clock::now() < end) {
    ioc.restart();
    ioc.run_one_for(5ms);
  }
  return out;
}

struct Fixture {
  asio::io_context ioc;
  std::atomic<int> destroyed{0};
  std::unique_ptr<TrainWorker> w;
  Fixture() {
    auto s = TrainWorker::spawn(JobStage(std::make_unique<Counted>(&destroyed)));
    EXPECT_TRUE(s);
    w = std::move(*s);
  }
};

TEST(TrainWorker, InflightDepthFromTheEnvironment) {
  struct Case {
    const char* value;
    uint64_t depth;
  };
  for (auto c :
       {Case{nullptr, 2}, Case{"", 2}, Case{"0", 2}, Case{"-1", 2}, Case{" 3", 2}, Case{"3x", 2},
        Case{"abc", 2}, Case{"+3", 3}, Case{"5", 5}, Case{"99999999999999999999999", 2},
        Case{"18446744073709551615", (uint64_t{1} << 61) - 1}}) {
    if (c.value) {
      ::setenv("QUORVANE_TRAIN_INFLIGHT_DEPTH", c.value, 1);
    } else {
      ::unsetenv("QUORVANE_TRAIN_INFLIGHT_DEPTH");
    }
    EXPECT_EQ(train_inflight_depth(), c.depth) << (c.value ? c.value : "unset");
  }
  ::unsetenv("QUORVANE_TRAIN_INFLIGHT_DEPTH");
}

TEST(TrainWorker, JobsRunInOrderOnTheNamedThreadAndStopDestroysTheStageOnce) {
  Fixture f;
  std::vector<int> order;
  std::string name;
  auto a = run_on(f.ioc, f.w->run<int>([&](backend::Stage&) {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    order.push_back(1);
    return 1;
  }));
  auto b = run_on(f.ioc, f.w->run<int>([&](backend::Stage&) {
    order.push_back(2);
    return 2;
  }));
  ASSERT_TRUE(a && b && *a && *b);
  EXPECT_EQ(**a + **b, 3);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(name, "train-stage");
  EXPECT_TRUE(run_on(f.ioc, [&]() -> asio::awaitable<bool> {
    co_await f.w->shutdown();
    co_return true;
  }()));
  EXPECT_EQ(f.destroyed.load(), 1);
  auto late = run_on(f.ioc, f.w->run<int>([](backend::Stage&) { return 3; }));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->error(), "train compute thread gone");
}

TEST(TrainWorker, AThrowingJobEndsTheThreadNotTheProcess) {
  Fixture f;
  auto r = run_on(f.ioc,
                  f.w->run<int>([](backend::Stage&) -> int { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error(), "train compute thread dropped a job");
  auto next = run_on(f.ioc, f.w->run<int>([](backend::Stage&) { return 1; }));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->error(), "train compute thread gone");
  EXPECT_EQ(f.destroyed.load(), 1);
  EXPECT_TRUE(run_on(f.ioc, [&]() -> asio::awaitable<bool> {
    co_await f.w->shutdown();
    co_return true;
  }()));
  EXPECT_EQ(f.destroyed.load(), 1);
}

TEST(TrainWorker, ALendHoldsTheThreadUntilTheGuardIsReleased) {
  Fixture f;
  auto g = run_on(f.ioc, f.w->lend());
  ASSERT_TRUE(g && g->has_value());
  auto guard = std::make_optional(std::move(**g));
  auto probe = guard->stage().forward(backend::Tensor{.shape = {1, 2}, .data = {1, 2}});
  EXPECT_TRUE(probe);
  // A job queued while the stage is lent waits for the guard.
  std::optional<std::expected<int, std::string>> queued;
  asio::co_spawn(
      f.ioc,
      [&]() -> asio::awaitable<void> {
        auto job = f.w->run<int>([](backend::Stage&) { return 7; });
        queued = co_await std::move(job);
      },
      asio::detached);
  for (int i = 0; i < 20; ++i) {
    f.ioc.restart();
    f.ioc.run_one_for(2ms);
  }
  EXPECT_FALSE(queued);
  guard.reset();
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!queued && std::chrono::steady_clock::now() < end) {
    f.ioc.restart();
    f.ioc.run_one_for(5ms);
  }
  ASSERT_TRUE(queued && *queued);
  EXPECT_EQ(**queued, 7);
  EXPECT_EQ(f.destroyed.load(), 0);
}

TEST(TrainWorker, AStopQueuedDuringALendEndsTheThreadAfterTheRelease) {
  Fixture f;
  auto g = run_on(f.ioc, f.w->lend());
  ASSERT_TRUE(g && g->has_value());
  auto guard = std::make_optional(std::move(**g));
  bool stopped = false;
  asio::co_spawn(
      f.ioc,
      [&]() -> asio::awaitable<void> {
        co_await f.w->shutdown();
        stopped = true;
      },
      asio::detached);
  for (int i = 0; i < 20; ++i) {
    f.ioc.restart();
    f.ioc.run_one_for(2ms);
  }
  EXPECT_FALSE(stopped);
  EXPECT_EQ(f.destroyed.load(), 0);
  guard.reset();
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!stopped && std::chrono::steady_clock::now() < end) {
    f.ioc.restart();
    f.ioc.run_one_for(5ms);
  }
  EXPECT_TRUE(stopped);
  EXPECT_EQ(f.destroyed.load(), 1);
}

TEST(TrainWorker, DroppingTheHandleRunsQueuedJobsThenEnds) {
  asio::io_context ioc;
  std::atomic<int> destroyed{0};
  std::atomic<int> ran{0};
  {
    auto s = TrainWorker::spawn(JobStage(std::make_unique<Counted>(&destroyed)));
    ASSERT_TRUE(s);
    auto r = run_on(ioc, (*s)->run<int>([&](backend::Stage&) { return ++ran; }));
    ASSERT_TRUE(r && *r);
  }
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (destroyed.load() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(destroyed.load(), 1);
}

}  // namespace
}  // namespace quorvane::node

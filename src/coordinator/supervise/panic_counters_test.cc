#include "coordinator/supervise/panic_counters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <variant>

#include "base/panic.h"
#include "coordinator/supervise/log_capture.h"

namespace quorvane::coordinator {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::LogCapture;

// The caller's general error value: its own text, or one of the two refusals.
struct CallError {
  std::variant<std::string, TaskPanicked, TaskCancelled> v;
  explicit CallError(std::string s) : v(std::move(s)) {}
  explicit CallError(TaskPanicked p) : v(p) {}
  explicit CallError(TaskCancelled c) : v(c) {}
};
using Outcome = std::expected<int, CallError>;

// An io_context served by three threads for as long as the fixture lives.
class Runtime : public ::testing::Test {
 protected:
  Runtime() {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() override {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  template <class R>
  R run(asio::awaitable<R> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
};

// Sets its flag when destroyed: stands for whatever a task's work holds.
struct Held {
  std::shared_ptr<std::atomic<bool>> released;
  ~Held() {
    if (released) released->store(true);
  }
};

asio::awaitable<void> faulty_work(std::shared_ptr<std::atomic<bool>> released) {
  Held held{released};
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw Panic("index out of range");
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(PanicCounters, RecordCountsPerNameAndSnapshotSortsByName) {
  PanicCounters c;
  EXPECT_TRUE(c.snapshot().empty());
  EXPECT_EQ(c.record("deploy"), 1u);
  EXPECT_EQ(c.record("adapter-unload"), 1u);
  EXPECT_EQ(c.record("deploy"), 2u);
  using Row = std::pair<std::string, uint64_t>;
  EXPECT_EQ(c.snapshot(), (std::vector<Row>{{"adapter-unload", 1}, {"deploy", 2}}));
}

TEST(PanicCounters, RecordIsSafeFromManyThreads) {
  PanicCounters c;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) c.record(j % 2 ? "a" : "b");
    });
  }
  for (auto& t : ts) t.join();
  using Row = std::pair<std::string, uint64_t>;
  EXPECT_EQ(c.snapshot(), (std::vector<Row>{{"a", 2000}, {"b", 2000}}));
}

TEST(PanicCounters, ShutdownReportOnlyWhenSomethingWasContained) {
  LogCapture logs;
  PanicCounters c;
  EXPECT_FALSE(c.report_at_shutdown());
  EXPECT_TRUE(logs.lines().empty());
  c.record("deploy");
  c.record("adapter-unload");
  c.record("deploy");
  EXPECT_TRUE(c.report_at_shutdown());
  auto line = logs.find("long-lived tasks contained panics this run (H3) — investigate");
  EXPECT_EQ(line.level, spdlog::level::warn);
  EXPECT_NE(line.text.find("contained=[(\"adapter-unload\", 1), (\"deploy\", 2)]"),
            std::string::npos)
      << line.text;
}

TEST(TaskErrors, DisplayAndDebugForms) {
  EXPECT_EQ(TaskPanicked{"deploy"}.display(),
            "the deploy task failed internally (a contained panic; see the coordinator log)");
  EXPECT_EQ(TaskCancelled{"revoke"}.display(), "the revoke task was cancelled (shutting down)");
  EXPECT_EQ(TaskPanicked{"deploy"}.debug(), "TaskPanicked { kind: \"deploy\" }");
  EXPECT_EQ(TaskCancelled{"revoke"}.debug(), "TaskCancelled { kind: \"revoke\" }");
}

TEST_F(Runtime, SuperviseContainsAFaultAfterTheWorkReleasedWhatItHeld) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  bool released_when_logged = false;
  LogCapture logs([&](const LogCapture::Line& l) {
    if (l.text.find("contained a panic") != std::string::npos) released_when_logged = *released;
  });
  PanicCounters c;
  run(c.supervise("expiry-sweep", faulty_work(released)));
  EXPECT_TRUE(released_when_logged);
  auto line = logs.find("contained a panic in a long-lived task (H3)");
  EXPECT_EQ(line.level, spdlog::level::err);
  EXPECT_NE(line.text.find("task=expiry-sweep panic_count=1"), std::string::npos) << line.text;
  run(c.supervise("expiry-sweep", faulty_work(released)));
  EXPECT_EQ(c.snapshot().at(0).second, 2u);
  EXPECT_EQ(logs.count("task=expiry-sweep panic_count=2"), 1u);
}

TEST_F(Runtime, SuperviseOfWorkThatEndsCountsNothing) {
  PanicCounters c;
  bool ran = false;
  auto work = [&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  };
  run(c.supervise("tick", work()));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(c.snapshot().empty());
}

TEST_F(Runtime, SupervisedWorkCancelledAtShutdownIsNotAFault) {
  PanicCounters c;
  LogCapture logs;
  auto task = [&]() -> asio::awaitable<bool> {
    // The timer wins; the supervised work's wait is cancelled.
    auto r = co_await (c.supervise("tick", pause(10s)) || pause(10ms));
    co_return r.index() == 1;
  };
  EXPECT_TRUE(run(task()));
  EXPECT_TRUE(c.snapshot().empty());
  EXPECT_EQ(logs.count("contained a panic"), 0u);
}

TEST_F(Runtime, DetachedValueAndOwnErrorPassThroughUncounted) {
  auto c = std::make_shared<PanicCounters>();
  LogCapture logs;
  auto ok = [&]() -> asio::awaitable<Outcome> { co_return 7; };
  auto refused = [&]() -> asio::awaitable<Outcome> {
    co_return std::unexpected(CallError(std::string("unknown model 'x'")));
  };
  Outcome a = run(c->run_detached("deploy", "m", ok()));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, 7);
  Outcome b = run(c->run_detached("deploy", "m", refused()));
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(std::get<std::string>(b.error().v), "unknown model 'x'");
  EXPECT_TRUE(c->snapshot().empty());
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(c->detached_running(), 0u);
}

TEST_F(Runtime, DetachedFaultBecomesTaskPanickedAndIsCounted) {
  auto c = std::make_shared<PanicCounters>();
  LogCapture logs;
  auto body = [&]() -> asio::awaitable<Outcome> {
    co_await pause(1ms);
    throw std::runtime_error("secret detail that must not be logged");
  };
  Outcome r = run(c->run_detached("deploy", "qwen3-8b", body()));
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(std::holds_alternative<TaskPanicked>(r.error().v));
  EXPECT_EQ(std::get<TaskPanicked>(r.error().v).display(),
            "the deploy task failed internally (a contained panic; see the coordinator log)");
  EXPECT_EQ(c->record("deploy"), 2u);  // the fault counted once before
  auto line = logs.find("contained a panic in a detached task (H3) — investigate");
  EXPECT_EQ(line.level, spdlog::level::err);
  EXPECT_NE(line.text.find("task=deploy subject=qwen3-8b panic_count=1"), std::string::npos);
  EXPECT_EQ(logs.count("secret detail"), 0u);
}

TEST_F(Runtime, DetachedTaskOutlivesACallerThatStopsWaiting) {
  auto c = std::make_shared<PanicCounters>();
  LogCapture logs;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto body = [](std::shared_ptr<std::atomic<bool>> f) -> asio::awaitable<Outcome> {
    co_await pause(60ms);
    f->store(true);
    throw Panic("late fault");
  };
  auto caller = [&]() -> asio::awaitable<size_t> {
    auto r =
        co_await (c->run_detached("adapter_register", "adapter 7", body(finished)) || pause(5ms));
    co_return r.index();
  };
  EXPECT_EQ(run(caller()), 1u);  // the caller gave up first
  EXPECT_FALSE(finished->load());
  for (int i = 0; i < 200 && c->snapshot().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(finished->load());
  using Row = std::pair<std::string, uint64_t>;
  EXPECT_EQ(c->snapshot(), (std::vector<Row>{{"adapter_register", 1}}));
  EXPECT_EQ(logs.count("subject=adapter 7 panic_count=1"), 1u);
}

TEST_F(Runtime, DetachedTaskCancelledAtShutdownGivesTaskCancelled) {
  auto c = std::make_shared<PanicCounters>();
  auto body = []() -> asio::awaitable<Outcome> {
    co_await pause(30s);
    co_return 1;
  };
  auto fut = asio::co_spawn(io_, c->run_detached("revoke", "node-1", body()), asio::use_future);
  for (int i = 0; i < 200 && c->detached_running() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(c->detached_running(), 1u);
  c->cancel_detached();
  Outcome r = fut.get();
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(std::holds_alternative<TaskCancelled>(r.error().v));
  EXPECT_EQ(std::get<TaskCancelled>(r.error().v).kind, "revoke");
  EXPECT_TRUE(c->snapshot().empty());
  EXPECT_EQ(c->detached_running(), 0u);
}

}  // namespace
}  // namespace quorvane::coordinator

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "coordinator/construct/coordinator_state.h"
#include "coordinator/construct/test_fakes.h"
#include "coordinator/persist/test_support.h"
#include "coordinator/serve/bg_tasks.h"
#include "coordinator/serve/serve_loop.h"
#include "coordinator/serve/shutdown_watch.h"

namespace quorvane::coordinator {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::Runtime;
using testing::TempDir;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Ticks are free coroutines: the loop keeps the factory, the tick its own
// copy of what it needs.
asio::awaitable<void> throwing_tick(std::shared_ptr<int> ticks) {
  ++*ticks;
  throw std::runtime_error("tick failed");
  co_return;
}

asio::awaitable<void> counting_tick(std::shared_ptr<int> ticks) {
  ++*ticks;
  co_return;
}

TEST(PeriodicLoop, AThrowingTickIsCountedByNameAndTheLoopGoesOn) {
  Runtime rt;
  LogCapture log;
  auto counters = std::make_shared<PanicCounters>();
  auto ticks = std::make_shared<int>(0);
  ShutdownWatch watch;
  BgTasks tasks;
  rt.run([&]() -> asio::awaitable<void> {
    // A temporary in a statement with a co_await is destroyed twice by GCC 12.
    auto ex = co_await asio::this_coro::executor;
    tasks.spawn(ex, "warm-hold",
                periodic_loop("warm-hold", 5ms, watch.subscribe(), counters,
                              [ticks] { return throwing_tick(ticks); }));
    while (*ticks < 3) co_await sleep_for(2ms);
    watch.set();
    EXPECT_TRUE(co_await tasks.wait_all(2s));
  }());
  auto snap = counters->snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].first, "warm-hold");
  EXPECT_GE(snap[0].second, 3u);
  EXPECT_EQ(snap[0].second, static_cast<uint64_t>(*ticks));
  EXPECT_GE(log.count("contained a panic in a long-lived task"), 3u) << log.text();
}

TEST(PeriodicLoop, ShutdownDuringTheWaitEndsTheLoopWithoutATick) {
  Runtime rt;
  auto counters = std::make_shared<PanicCounters>();
  auto ticks = std::make_shared<int>(0);
  auto watch = std::make_unique<ShutdownWatch>();
  BgTasks tasks;
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) {
      tasks.spawn(ex, "routing-maintenance",
                  periodic_loop("routing-maintenance", 60s, watch->subscribe(), counters,
                                [ticks] { return counting_tick(ticks); }));
    }
    co_await sleep_for(20ms);
    EXPECT_EQ(tasks.running(), 3u);
    watch.reset();  // dropping the watch is a change too
    EXPECT_TRUE(co_await tasks.wait_all(2s));
  }());
  EXPECT_EQ(*ticks, 0);
}

TEST(PeriodicLoop, AbortEndsALoopStuckInItsTick) {
  Runtime rt;
  auto counters = std::make_shared<PanicCounters>();
  ShutdownWatch watch;
  BgTasks tasks;
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tasks.spawn(ex, "settlement", periodic_loop("settlement", 1ms, watch.subscribe(), counters, [] {
                  return sleep_for(1h);
                }));
    co_await sleep_for(20ms);
    watch.set();
    EXPECT_FALSE(co_await tasks.wait_all(30ms));  // the tick outlasts the wait
    co_await tasks.abort_and_await();
    EXPECT_EQ(tasks.running(), 0u);
  }());
  EXPECT_TRUE(counters->snapshot().empty());  // an abort is not a fault
}

TEST(LoopPeriods, EnvironmentAndClamps) {
  EXPECT_EQ(nonce_sweep_period(30), 60s);
  EXPECT_EQ(nonce_sweep_period(300), 300s);
  EXPECT_EQ(nonce_sweep_period(7200), 3600s);
  struct Case {
    const char* value;
    std::chrono::seconds hero;
    std::chrono::milliseconds obs;
  };
  for (const Case& c : {Case{nullptr, 2s, 500ms}, Case{"0", 2s, 500ms}, Case{"-3", 2s, 500ms},
                        Case{"abc", 2s, 500ms}, Case{"+7", 7s, 7ms}, Case{"1500", 1500s, 1500ms}}) {
    if (c.value) {
      ::setenv("QUORVANE_HERO_TICK_SECS", c.value, 1);
      ::setenv("QUORVANE_OBS_SNAPSHOT_MS", c.value, 1);
    } else {
      ::unsetenv("QUORVANE_HERO_TICK_SECS");
      ::unsetenv("QUORVANE_OBS_SNAPSHOT_MS");
    }
    EXPECT_EQ(hero_tick_period(), c.hero) << (c.value ? c.value : "unset");
    EXPECT_EQ(obs_snapshot_interval(), c.obs) << (c.value ? c.value : "unset");
  }
  ::unsetenv("QUORVANE_HERO_TICK_SECS");
  ::unsetenv("QUORVANE_OBS_SNAPSHOT_MS");
}

// A node plane whose listeners end when told, and that counts the notices.
class ScriptedPlane : public NodePlane {
 public:
  using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                           std::expected<void, std::string>)>;
  std::shared_ptr<Gate> ws_end;
  int notices = 0;
  asio::awaitable<std::expected<void, std::string>> serve_ws(
      asio::ip::tcp::acceptor, std::shared_ptr<CoordinatorState>) override {
    if (!ws_end) ws_end = std::make_shared<Gate>(co_await asio::this_coro::executor, 1);
    auto g = ws_end;
    co_return co_await g->async_receive(asio::use_awaitable);
  }
  asio::awaitable<std::expected<void, std::string>> serve_http(
      asio::ip::tcp::acceptor l, std::shared_ptr<CoordinatorState> s) override {
    co_return co_await RefusingNodePlane().serve_http(std::move(l), std::move(s));
  }
  DrainCounts notify_draining(CoordinatorState&) override {
    ++notices;
    return {2, 1};
  }
};

// One coordinator on a state base (or none), served on ephemeral listeners.
class ServeLoop : public ::testing::Test {
 protected:
  std::shared_ptr<CoordinatorState> build(bool with_base) {
    CoordinatorConfig config;
    if (with_base) config.state_base = (dir.path() / "base").string();
    ConstructInputs in;
    in.blocking = rt.blocking();
    in.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    auto built = CoordinatorState::new_with_import(std::move(config), std::move(in));
    EXPECT_TRUE(built.has_value()) << built.error().message();
    return CoordinatorState::with_serving_source(std::move(*built), nullptr);
  }
  Warmup gate() {
    asio::ip::tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    asio::ip::tcp::acceptor ws(rt.io(), any), http(rt.io(), any);
    return Warmup::spawn_with_grace(rt.io().get_executor(), Planes{std::move(ws), std::move(http)},
                                    std::nullopt);
  }
  // Runs the loop until `stop_after`, then completes the stop future.
  std::expected<void, StartError> serve(std::shared_ptr<CoordinatorState> s, Warmup g,
                                        std::chrono::milliseconds stop_after,
                                        std::shared_ptr<NodePlane> plane = nullptr) {
    auto stop = [](std::chrono::milliseconds d) -> asio::awaitable<void> { co_await sleep_for(d); };
    ServeOptions opts{plane, counters, 5s, [this](const std::vector<std::string_view>& n) {
                        names.assign(n.begin(), n.end());
                      }};
    return rt.run(serve_state(
        std::move(s), std::move(g), [this] { ++ready; }, stop(stop_after), std::move(opts)));
  }

  Runtime rt;
  TempDir dir;
  LogCapture log;
  std::shared_ptr<PanicCounters> counters = std::make_shared<PanicCounters>();
  std::vector<std::string> names;
  int ready = 0;
};

TEST_F(ServeLoop, StopDrainsFlushesAndARestartLoadsWhatWasWritten) {
  auto s = build(true);
  auto r = serve(s, gate(), 50ms);
  ASSERT_TRUE(r.has_value()) << r.error().chain().back();
  EXPECT_EQ(ready, 1);
  const std::string t = log.text();
  const size_t signal = t.find("shutdown signal received — draining background loops");
  const size_t notice = t.find("broadcast coordinator-draining notice before shutdown nodes=0");
  const size_t flushed = t.find("final durable snapshot written — coordinator stopped cleanly");
  ASSERT_NE(signal, std::string::npos) << t;
  ASSERT_NE(notice, std::string::npos) << t;
  ASSERT_NE(flushed, std::string::npos) << t;
  EXPECT_LT(signal, notice);
  EXPECT_LT(notice, flushed);
  EXPECT_EQ(t.find("did not drain in time"), std::string::npos) << t;
  EXPECT_EQ(t.find("contained panics this run"), std::string::npos) << t;
  // The loops in their order, the durable ones first.
  const std::vector<std::string> expected = {"hub-probe",       "consumed-nonce-sweep",
                                             "snapshot",        "call-deadlines",
                                             "epoch-topup",     "user-save-pruner",
                                             "warm-hold",       "routing-maintenance",
                                             "handoff",         "rollout-drain",
                                             "drain_ack",       "owner-reread",
                                             "unsettled-sweep", "autoscale",
                                             "reattestation",   "node-health",
                                             "adapter-idle",    "reaper",
                                             "hero-aggregate",  "obs-snapshot"};
  EXPECT_EQ(names, expected);
  // The final flush is on disk.
  const auto runs = dir.path() / "base" / "observability" / "runs.json";
  EXPECT_TRUE(std::filesystem::exists(runs));
  const auto written = std::filesystem::last_write_time(runs);
  s.reset();

  // A second run on the same base reads it without setting anything aside.
  auto again = build(true);
  auto r2 = serve(again, gate(), 20ms);
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(log.text().find("unreadable"), std::string::npos) << log.text();
  EXPECT_GE(std::filesystem::last_write_time(runs), written);
}

TEST_F(ServeLoop, WithoutAStateBaseNothingDurableRunsOrFlushes) {
  auto r = serve(build(false), gate(), 20ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::count(names.begin(), names.end(), "snapshot"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "consumed-nonce-sweep"), 0);
  EXPECT_EQ(log.text().find("final durable snapshot written"), std::string::npos);
}

TEST_F(ServeLoop, AFailedFinalFlushFailsTheRun) {
  auto s = build(true);
  auto parts = std::make_shared<testing::FakeParts>();
  parts->atomic_ok = false;
  s->set_durable_parts(parts);
  auto r = serve(s, gate(), 20ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().chain().back().find("the final durable flush failed"), std::string::npos);
  EXPECT_EQ(log.text().find("coordinator stopped cleanly"), std::string::npos) << log.text();
}

asio::awaitable<void> end_listener(std::shared_ptr<ScriptedPlane> plane) {
  while (!plane->ws_end) co_await sleep_for(1ms);
  plane->ws_end->try_send(boost::system::error_code(),
                          std::expected<void, std::string>(std::unexpected("accept failed")));
}

TEST_F(ServeLoop, AListenerThatEndsDrainsAndBecomesTheResult) {
  auto plane = std::make_shared<ScriptedPlane>();
  auto s = build(true);
  // The listener ends with an error long before the stop future would.
  asio::co_spawn(rt.io(), end_listener(plane), asio::detached);
  auto r = serve(s, gate(), 60000ms, plane);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain().back(), "accept failed");
  EXPECT_EQ(plane->notices, 1);
  const std::string t = log.text();
  EXPECT_EQ(t.find("shutdown signal received"), std::string::npos) << t;
  EXPECT_NE(t.find("nodes=2 clients=1"), std::string::npos) << t;
  EXPECT_NE(t.find("final durable snapshot written"), std::string::npos) << t;
}

TEST_F(ServeLoop, AGateThatCannotFinishEndsTheRunWithoutADrain) {
  Warmup g = gate();
  ASSERT_TRUE(rt.run([&]() -> asio::awaitable<bool> {
    auto planes = co_await g.finish();
    co_return planes.has_value();
  }()));
  auto r = serve(build(true), std::move(g), 20ms);
  ASSERT_FALSE(r.has_value());
  const std::string t = log.text();
  EXPECT_EQ(t.find("coordinator-draining"), std::string::npos) << t;
  EXPECT_EQ(t.find("final durable snapshot"), std::string::npos) << t;
}

TEST(RefusingPlane, TheReplySaysWhichPlaneIsMissing) {
  const std::string reply = unavailable_plane_reply("node link");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << reply;
  const size_t body = reply.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_NE(reply.find("Content-Length: " + std::to_string(reply.size() - body - 4) + "\r\n"),
            std::string::npos)
      << reply;
  EXPECT_NE(reply.find("the node link is not part of this build"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::coordinator

// The coordinator verb as a process: signals, the serve sequence, its exit
// statuses. Scenarios run in a child process (this binary re-executed).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "coordinator/process/artifact_builds.h"
#include "coordinator/process/child_process.h"
#include "coordinator/process/coordinator_run.h"
#include "coordinator/process/env_secs.h"
#include "coordinator/process/open_files.h"
#include "coordinator/process/signals.h"
#include "coordinator/supervise/log_capture.h"
#include "home/test_env.h"

namespace quorvane::coordinator {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using home::testing::ScopedEnv;
using home::testing::TempDir;
using testing::Child;

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

void say(std::string_view line) {
  std::string s(line);
  s += "\n";
  (void)!write(1, s.data(), s.size());
}

// The state a test backend builds: records what the sequence did to it.
struct TestState : ServedState {
  std::optional<StateBaseLock> lock;
  bool unguarded = false;
  bool writers_stopped = false;
  void adopt_state_base_lock(std::optional<StateBaseLock> l, bool u) override {
    lock.reset();
    if (l) lock.emplace(std::move(*l));
    unguarded = u;
  }
  std::optional<StateBaseLock> take_state_base_lock() override {
    std::optional<StateBaseLock> out;
    if (lock) out.emplace(std::move(*lock));
    lock.reset();
    return out;
  }
  asio::awaitable<void> stop_writers() override {
    writers_stopped = true;
    say("writers stopped");
    co_return;
  }
};

// A serve loop that arms, finishes the warm-up gate, serves until the stop
// and then drains for `drain`.
struct TestBackend : ServeBackend {
  bool wait_for_shutdown = true;
  std::chrono::milliseconds drain{0};
  std::shared_ptr<TestState> state;
  std::optional<ListenerAddrs> addrs;
  bool hook_called_first = false;

  std::chrono::milliseconds build_wait{0};
  bool fault_in_serve = false;

  asio::awaitable<std::expected<std::shared_ptr<ServedState>, StartError>> build_state(
      const CoordinatorConfig&) override {
    if (build_wait.count() > 0) {
      say("building");
      asio::steady_timer t(co_await asio::this_coro::executor, build_wait);
      co_await t.async_wait(asio::use_awaitable);
    }
    state = std::make_shared<TestState>();
    co_return state;
  }
  asio::awaitable<std::expected<void, StartError>> serve_state(
      StartHook hook, std::shared_ptr<ServedState> s, Warmup warmup, ListenerAddrs a,
      asio::awaitable<void> shutdown) override {
    hook_called_first = !addrs.has_value();
    hook(s);
    addrs = a;
    if (fault_in_serve) throw std::runtime_error("serve loop fault");
    auto planes = co_await warmup.finish();
    if (!planes) co_return std::unexpected(StartError(planes.error().message()));
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    say("nofile=" + std::to_string(lim.rlim_cur) + " hard=" + std::to_string(lim.rlim_max));
    say("serving");
    if (!wait_for_shutdown) co_return std::expected<void, StartError>();
    co_await std::move(shutdown);
    say("draining");
    asio::steady_timer t(co_await asio::this_coro::executor, drain);
    co_await t.async_wait(asio::use_awaitable);
    co_return std::expected<void, StartError>();
  }
};

struct NoProvisioner : ServingProvisioner {
  std::expected<Provisioned, StartError> provision(
      const std::string&, const std::optional<HubOrigin>&,
      const std::function<void(const FetchEvent&)>&) override {
    return std::unexpected(StartError("no provisioning here"));
  }
  std::expected<TemplateSource, StartError> check_serving_template(const std::string&) override {
    return TemplateSource::kNone;
  }
};

CoordinatorArgs args_for(const std::string& state_base, std::string bind, std::string http_bind) {
  CoordinatorArgs a;
  a.bind = std::move(bind);
  a.http_bind = std::move(http_bind);
  a.state_base = state_base;
  a.checkpoint_store_base = state_base + "-store";
  return a;
}

// Runs a coroutine on a fresh two-thread io_context.
template <class R>
R run_on_io(std::function<asio::awaitable<R>()> make) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, make(), asio::use_future);
  std::thread a([&] { io.run(); });
  std::thread b([&] { io.run(); });
  fut.wait();
  io.stop();
  a.join();
  b.join();
  return fut.get();
}

uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acc.local_endpoint().port();
}

// True when `coordinator.lock` under `base` can be locked by a new holder.
bool lock_is_free(const std::string& base) {
  int fd = open((std::filesystem::path(base) / "coordinator.lock").c_str(), O_RDWR);
  if (fd < 0) return true;
  bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

// ---- the child's side ------------------------------------------------------

int child_signals(const std::string& scenario) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::promise<Signals> installed;
  asio::post(io, [&] { installed.set_value(Signals::install(io.get_executor())); });
  Signals sig = installed.get_future().get();
  std::optional<InFlightArtifactBuild> build;
  if (scenario == "signals-unarmed") {
    std::string dir = env_or("QV_CHILD_DIR", "/nonexistent");
    build.emplace(InFlightArtifactBuild::begin({dir + "/staging.part"}, dir + "/build.lock"));
    say("ready");
    for (;;) pause();
  }
  sig.armed->store(true);
  auto fut = asio::co_spawn(io, Signals::shutdown(std::move(sig.stop)), asio::use_future);
  say("ready");
  fut.get();
  say("stopped");
  if (scenario == "signals-orderly") _exit(0);
  for (;;) pause();  // a drain that does not end
}

int child_serve() {
  asio::io_context io;
  asio::thread_pool blocking(1);
  TestBackend backend;
  backend.drain = std::chrono::milliseconds(std::stoi(env_or("QV_DRAIN_MS", "0")));
  backend.build_wait = std::chrono::milliseconds(std::stoi(env_or("QV_BUILD_MS", "0")));
  NoProvisioner provisioner;
  CoordinatorArgs args =
      args_for(env_or("QV_STATE_BASE", "/nonexistent"), env_or("QV_BIND", "127.0.0.1:0"),
               env_or("QV_HTTP_BIND", "127.0.0.1:0"));
  auto fut = asio::co_spawn(
      io,
      run_coordinator(std::move(args),
                      RunDeps{backend, provisioner, blocking.get_executor(), std::cout}),
      asio::use_future);
  std::thread a([&] { io.run(); });
  auto r = fut.get();
  io.stop();
  a.join();
  if (!r) {
    std::string text = "Error: ";
    for (const auto& m : r.error().chain()) text += m + "\n";
    (void)!write(2, text.data(), text.size());
    return 1;
  }
  return 0;
}

TEST(ProcessChild, Run) {
  const char* scenario = std::getenv("QV_PROCESS_CHILD");
  if (scenario == nullptr) GTEST_SKIP() << "runs only as a child of the process tests";
  spdlog::set_default_logger(spdlog::stderr_logger_mt("child"));
  std::string s = scenario;
  int code = s == "serve" ? child_serve() : child_signals(s);
  spdlog::default_logger()->flush();
  _exit(code);
}

bool died_by(int status, int signo) { return WIFSIGNALED(status) && WTERMSIG(status) == signo; }

// ---- signals ---------------------------------------------------------------

TEST(Signals, UnarmedSignalRemovesInFlightBuildsAndDiesByIt) {
  TempDir dir;
  std::ofstream(dir.path() / "staging.part") << "half";
  std::ofstream(dir.path() / "build.lock") << "";
  Child c =
      Child::spawn("ProcessChild.Run", "signals-unarmed", {{"QV_CHILD_DIR", dir.path().string()}});
  ASSERT_TRUE(c.wait_for_out("ready")) << c.err();
  c.signal(SIGTERM);
  int status = c.wait_exit();
  EXPECT_TRUE(died_by(status, SIGTERM)) << status << c.err();
  EXPECT_NE(c.err().find("interrupted mid serve-artifact build — removed its staging files and "
                         "build lock signal=SIGTERM builds=1"),
            std::string::npos)
      << c.err();
  EXPECT_EQ(c.err().find("shutting down"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "staging.part"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "build.lock"));
}

TEST(Signals, FirstArmedSignalStopsInOrder) {
  Child c = Child::spawn("ProcessChild.Run", "signals-orderly", {});
  ASSERT_TRUE(c.wait_for_out("ready")) << c.err();
  c.signal(SIGINT);
  int status = c.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << status << c.err();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(c.out().find("stopped"), std::string::npos);
  EXPECT_NE(c.err().find("shutting down signal=SIGINT"), std::string::npos) << c.err();
}

TEST(Signals, SecondSignalDuringTheDrainIsFatal) {
  Child c = Child::spawn("ProcessChild.Run", "signals-armed", {});
  ASSERT_TRUE(c.wait_for_out("ready")) << c.err();
  c.signal(SIGTERM);
  ASSERT_TRUE(c.wait_for_out("stopped")) << c.err();
  c.signal(SIGINT);
  int status = c.wait_exit();
  EXPECT_TRUE(died_by(status, SIGINT)) << status << c.err();
  EXPECT_NE(c.err().find("shutting down signal=SIGTERM"), std::string::npos) << c.err();
}

TEST(Signals, TwoSignalsTogetherGiveOneStopAndAFatalSecond) {
  Child c = Child::spawn("ProcessChild.Run", "signals-armed", {});
  ASSERT_TRUE(c.wait_for_out("ready")) << c.err();
  c.signal(SIGINT);
  c.signal(SIGTERM);
  int status = c.wait_exit();
  // Deliveries of different signals are not merged: the second one is fatal.
  EXPECT_TRUE(WIFSIGNALED(status)) << status << c.err();
  size_t lines = 0;
  for (size_t at = 0; (at = c.err().find("shutting down", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << c.err();
}

TEST(Signals, StopWithNoReceiverLeftIsDroppedAndTheNextSignalIsFirstAgain) {
  testing::LogCapture logs;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::promise<Signals> installed;
  asio::post(io, [&] { installed.set_value(Signals::install(io.get_executor())); });
  Signals sig = installed.get_future().get();
  sig.armed->store(true);
  StopReceiver probe = sig.stop.clone();
  { StopReceiver gone = std::move(sig.stop); }
  { StopReceiver gone = std::move(probe); }
  raise(SIGTERM);  // armed, no receiver: logged, nothing published
  for (int i = 0; i < 200 && logs.count("shutting down") < 1; ++i) std::this_thread::sleep_for(5ms);
  raise(SIGTERM);  // still a first signal, so not fatal
  for (int i = 0; i < 200 && logs.count("shutting down") < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(logs.count("shutting down signal=SIGTERM"), 2u);
  work.reset();
  io.stop();
  runner.join();
}

TEST(Signals, ShutdownCompletesAtOnceAfterAStop) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::promise<Signals> installed;
  asio::post(io, [&] { installed.set_value(Signals::install(io.get_executor())); });
  Signals sig = installed.get_future().get();
  sig.armed->store(true);
  StopReceiver late = sig.stop.clone();
  auto first = asio::co_spawn(io, Signals::shutdown(std::move(sig.stop)), asio::use_future);
  raise(SIGINT);
  first.get();
  EXPECT_TRUE(late.stopped());
  asio::co_spawn(io, Signals::shutdown(std::move(late)), asio::use_future).get();
  work.reset();
  io.stop();
  runner.join();
}

// ---- the serve sequence as a process --------------------------------------

TEST(CoordinatorProcess, SigtermAfterListeningDrainsReleasesTheLockAndExitsZero) {
  TempDir home;
  std::string base = (home.path() / "state").string();
  Child c = Child::spawn("ProcessChild.Run", "serve",
                         {{"QUORVANE_HOME", home.path().string()},
                          {"QV_STATE_BASE", base},
                          {"QV_BIND", "127.0.0.1:" + std::to_string(free_port())},
                          {"QV_HTTP_BIND", "127.0.0.1:" + std::to_string(free_port())},
                          {"QV_DRAIN_MS", "50"}});
  ASSERT_TRUE(c.wait_for_out("serving")) << c.err();
  EXPECT_NE(c.err().find("quorvane-coordinator listening (ws) addr=127.0.0.1:"), std::string::npos);
  EXPECT_NE(c.err().find("quorvane-coordinator listening (http / openai + observability)"),
            std::string::npos);
  EXPECT_FALSE(lock_is_free(base));
  c.signal(SIGTERM);
  int status = c.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << status << c.err();
  EXPECT_EQ(WEXITSTATUS(status), 0) << c.err();
  EXPECT_NE(c.err().find("shutting down signal=SIGTERM"), std::string::npos);
  EXPECT_NE(c.out().find("draining\nwriters stopped"), std::string::npos) << c.out();
  EXPECT_TRUE(lock_is_free(base));
  // The open-file limit: 32768, or the hard limit when that is lower.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  EXPECT_NE(c.out().find("nofile=" + std::to_string(open_file_soft_limit(lim.rlim_max)) + " "),
            std::string::npos)
      << c.out();
}

TEST(CoordinatorProcess, SecondSignalDuringTheServeDrainIsFatal) {
  TempDir home;
  Child c = Child::spawn("ProcessChild.Run", "serve",
                         {{"QUORVANE_HOME", home.path().string()},
                          {"QV_STATE_BASE", (home.path() / "state").string()},
                          {"QV_BIND", "127.0.0.1:" + std::to_string(free_port())},
                          {"QV_HTTP_BIND", ""},
                          {"QV_DRAIN_MS", "30000"}});
  ASSERT_TRUE(c.wait_for_out("serving")) << c.err();
  c.signal(SIGINT);
  ASSERT_TRUE(c.wait_for_out("draining")) << c.err();
  c.signal(SIGTERM);
  int status = c.wait_exit();
  EXPECT_TRUE(died_by(status, SIGTERM)) << status << c.err();
  EXPECT_EQ(c.out().find("writers stopped"), std::string::npos);
}

TEST(CoordinatorProcess, SignalBeforeTheServeLoopEndsTheProcessAtOnce) {
  TempDir home;
  Child c = Child::spawn("ProcessChild.Run", "serve",
                         {{"QUORVANE_HOME", home.path().string()},
                          {"QV_STATE_BASE", (home.path() / "state").string()},
                          {"QV_BIND", "127.0.0.1:" + std::to_string(free_port())},
                          {"QV_HTTP_BIND", ""},
                          {"QV_BUILD_MS", "30000"}});
  ASSERT_TRUE(c.wait_for_out("building")) << c.err();
  c.signal(SIGINT);
  int status = c.wait_exit();
  EXPECT_TRUE(died_by(status, SIGINT)) << status << c.err();
  EXPECT_EQ(c.err().find("shutting down"), std::string::npos);
  EXPECT_EQ(c.out().find("serving"), std::string::npos);
  // The operating system released the state-base lock with the process.
  EXPECT_TRUE(lock_is_free((home.path() / "state").string()));
}

TEST(CoordinatorProcess, BusyPortGivesTheBindErrorAndExitsOne) {
  TempDir home;
  asio::io_context io;
  tcp::acceptor busy(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string addr = "127.0.0.1:" + std::to_string(busy.local_endpoint().port());
  Child c = Child::spawn("ProcessChild.Run", "serve",
                         {{"QUORVANE_HOME", home.path().string()},
                          {"QV_STATE_BASE", (home.path() / "state").string()},
                          {"QV_BIND", addr},
                          {"QV_HTTP_BIND", ""}});
  int status = c.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << status << c.err();
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(c.err().find("Error: bind " + addr + "\nAddress already in use"), std::string::npos)
      << c.err();
  EXPECT_EQ(c.out().find("serving"), std::string::npos);
}

// ---- the serve sequence in process ----------------------------------------

struct Sequence : ::testing::Test {
  TempDir home;
  ScopedEnv home_env{"QUORVANE_HOME", home.path().c_str()};
  std::string base = (home.path() / "state").string();
  TestBackend backend;
  NoProvisioner provisioner;
  asio::thread_pool blocking{1};

  std::expected<void, StartError> run(CoordinatorArgs args) {
    return run_on_io<std::expected<void, StartError>>([&]() {
      return run_coordinator(std::move(args),
                             RunDeps{backend, provisioner, blocking.get_executor(), std::cout});
    });
  }
};

TEST_F(Sequence, BusyWsPortLeavesNoLockBehind) {
  asio::io_context io;
  tcp::acceptor busy(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string addr = "127.0.0.1:" + std::to_string(busy.local_endpoint().port());
  auto r = run(args_for(base, addr, ""));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "bind " + addr);
  EXPECT_TRUE(lock_is_free(base));
  EXPECT_FALSE(backend.state);
}

TEST_F(Sequence, BusyHttpPortStopsStartUpUnlessWebSocketOnly) {
  asio::io_context io;
  tcp::acceptor busy(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string http = "127.0.0.1:" + std::to_string(busy.local_endpoint().port());
  backend.wait_for_shutdown = false;
  auto r = run(args_for(base, "127.0.0.1:0", http));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("bind " + http + ": the HTTP listener", 0), 0u)
      << r.error().message();
  EXPECT_EQ(r.error().chain().back(), "Address already in use");
  EXPECT_TRUE(lock_is_free(base));

  auto ws_only = run(args_for(base, "127.0.0.1:0", ""));
  ASSERT_TRUE(ws_only.has_value()) << ws_only.error().message();
  ASSERT_TRUE(backend.addrs.has_value());
  EXPECT_FALSE(backend.addrs->http.has_value());
  EXPECT_NE(backend.addrs->ws.port(), 0);
}

TEST_F(Sequence, StateTakesTheLockAndGivesItBackAfterTheServeLoop) {
  backend.wait_for_shutdown = false;
  auto r = run(args_for(base, "127.0.0.1:0", "127.0.0.1:0"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(backend.state);
  EXPECT_TRUE(backend.hook_called_first);
  EXPECT_TRUE(backend.state->writers_stopped);
  EXPECT_FALSE(backend.state->lock.has_value());
  EXPECT_FALSE(backend.state->unguarded);
  EXPECT_TRUE(lock_is_free(base));
  ASSERT_TRUE(backend.addrs && backend.addrs->http);
}

TEST_F(Sequence, FaultInTheServeLoopStillStopsWritersAndReleasesTheLock) {
  backend.fault_in_serve = true;
  EXPECT_THROW(run(args_for(base, "127.0.0.1:0", "")), std::runtime_error);
  ASSERT_TRUE(backend.state);
  EXPECT_TRUE(backend.state->writers_stopped);
  EXPECT_TRUE(lock_is_free(base));
}

TEST_F(Sequence, SecondCoordinatorOnAStateBaseGetsTheRemedyFirst) {
  CoordinatorArgs first = args_for(base, "127.0.0.1:0", "");
  auto config = build_config(first);
  ASSERT_TRUE(config.has_value());
  auto held = lock_state_base(*config);
  ASSERT_TRUE(held.has_value() && held->has_value());
  auto r = run(args_for(base, "127.0.0.1:0", ""));
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().chain().size(), 2u);
  EXPECT_EQ(r.error().chain()[0],
            "another coordinator holds this state base: give this one its own --state-base, or "
            "stop the other");
  EXPECT_NE(r.error().chain()[1].find("another coordinator is running on the state base"),
            std::string::npos);
  EXPECT_NE(r.error().find<StateBaseLocked>(), nullptr);
}

TEST_F(Sequence, ConfigurationRefusalStopsBeforeAnyListener) {
  CoordinatorArgs a = args_for(base, "127.0.0.1:0", "");
  a.queued_call_allowance_secs = 2592001;
  auto r = run(std::move(a));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find<CallDeadlineOutOfRange>(), nullptr) << r.error().message();
  EXPECT_FALSE(backend.state);
}

TEST_F(Sequence, UnbuiltBackendStopsAfterTheListenersWithNotAvailable) {
  UnbuiltServeBackend unbuilt;
  auto r = run_on_io<std::expected<void, StartError>>([&]() {
    return run_coordinator(args_for(base, "127.0.0.1:0", "127.0.0.1:0"),
                           RunDeps{unbuilt, provisioner, blocking.get_executor(), std::cout});
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("not available in this build"), std::string::npos);
  EXPECT_TRUE(lock_is_free(base));
}

// ---- small pieces ----------------------------------------------------------

TEST(OpenFiles, SoftLimitIsTheTargetOrTheLowerHardLimit) {
  EXPECT_EQ(open_file_soft_limit(RLIM_INFINITY), 32768u);  // even from a soft 65536
  EXPECT_EQ(open_file_soft_limit(1048576), 32768u);
  EXPECT_EQ(open_file_soft_limit(4096), 4096u);
}

TEST(OpenFiles, RaiseSetsTheSoftLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(before.rlim_max, 1024);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  raise_open_file_limit();
  rlimit after{};
  getrlimit(RLIMIT_NOFILE, &after);
  EXPECT_EQ(after.rlim_cur, open_file_soft_limit(before.rlim_max));
  setrlimit(RLIMIT_NOFILE, &before);
}

TEST(EnvU64Secs, OnlyPositiveWholeSeconds) {
  const char* kVar = "QUORVANE_INFER_TIMEOUT_SECS";
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"30", 30},
      {"+30", 30},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {" 30", std::nullopt},
      {"30 ", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& [text, expected] : cases) {
    ScopedEnv env(kVar, text);
    EXPECT_EQ(env_u64_secs(kVar), expected) << text;
    CoordinatorConfig c;
    apply_environment(c);
    EXPECT_EQ(c.infer_timeout_secs, expected.value_or(180)) << text;
  }
}

}  // namespace
}  // namespace quorvane::coordinator

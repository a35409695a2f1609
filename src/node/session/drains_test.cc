#include "node/session/drains.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "node/runtime/status.h"
#include "node/runtime/test_log.h"
#include "node/transport/coordinator_script.h"

extern char** environ;

namespace quorvane::node {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace msg = protocol::msg;
using testing::drive;
using testing::RuntimeLogCapture;
using namespace std::chrono_literals;

std::vector<protocol::EnterDrain> drains_of(const testing::ScriptedCoordinator& c) {
  std::vector<protocol::EnterDrain> out;
  for (const auto& m : c.received) {
    if (auto* d = std::get_if<msg::EnterDrain>(&m)) out.push_back(d->payload);
  }
  return out;
}

class Drains : public ::testing::Test {
 protected:
  Drains() { sink = status::init(NodeStatusSnapshot{}); }
  void connect() {
    transport = coord.connect(ConnectOptions{.safe_to_exit = safe});
    ASSERT_TRUE(transport);
  }
  asio::io_context ioc;
  testing::ScriptedCoordinator coord{ioc};
  std::shared_ptr<OnceSignal> safe = std::make_shared<OnceSignal>();
  std::unique_ptr<Transport> transport;
  std::shared_ptr<ManualRuntimeClock> clock = std::make_shared<ManualRuntimeClock>(false);
  std::shared_ptr<StatusSink> sink;
};

TEST_F(Drains, SigtermDrainsUntilTheCoordinatorSaysSafeToExit) {
  RuntimeLogCapture logs;
  connect();
  NodeHooks hooks;
  install_lifecycle_watchers(hooks, clock, safe);
  bool done = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await hooks.graceful_drain(*transport);
        done = true;
      },
      asio::detached);
  testing::settle(ioc);
  EXPECT_TRUE(drains_of(coord).empty());  // nothing before the signal
  ::raise(SIGTERM);
  ASSERT_TRUE(drive(ioc, [&] { return drains_of(coord).size() == 1; }));
  auto d = drains_of(coord)[0];
  EXPECT_EQ(d.reason, protocol::DrainReason::kOperatorShutdown);
  EXPECT_FALSE(d.target_binary_hash);
  EXPECT_EQ(sink->read().first.state, NodeRunState::kDraining);
  EXPECT_FALSE(done);
  coord.send(msg::SafeToExit{});
  ASSERT_TRUE(drive(ioc, [&] { return done; }));
  EXPECT_EQ(logs.count(spdlog::level::info, "coordinator confirmed drain (SafeToExit) — exiting"),
            1u);
}

TEST_F(Drains, WithoutAnAnswerTheDrainEndsAfterTheGraceEvenOnAClosedLink) {
  RuntimeLogCapture logs;
  connect();
  coord.close();
  ASSERT_TRUE(drive(ioc, [&] { return transport->link_down(); }));
  bool done = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await announce_drain("feed", *clock, *transport, *safe, protocol::DrainReason::kUpgrade);
        done = true;
      },
      asio::detached);
  ASSERT_TRUE(drive(ioc, [&] { return clock->sleeping() == 1; }));
  clock->advance(4s);
  testing::settle(ioc);
  EXPECT_FALSE(done);
  clock->advance(1s);
  ASSERT_TRUE(drive(ioc, [&] { return done; }));
  EXPECT_EQ(logs.count(spdlog::level::info, "drain grace elapsed — exiting"), 1u);
  EXPECT_TRUE(drains_of(coord).empty());
}

// A private message bus (dbus-daemon with a configuration of our own).
class PrivateBusDrain : public Drains {
 protected:
  fs::path dir;
  pid_t pid = -1;
  std::string address;

  void SetUp() override {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    char tmpl[] = "/tmp/qv_sbus_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fs::path sock = dir / "bus";
    std::ofstream(dir / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << sock.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    std::string conf = "--config-file=" + (dir / "bus.conf").string();
    const char* argv[] = {"dbus-daemon", conf.c_str(), "--nofork", "--nopidfile", nullptr};
    ASSERT_EQ(posix_spawn(&pid, "/usr/bin/dbus-daemon", nullptr, nullptr, const_cast<char**>(argv),
                          environ),
              0);
    for (int i = 0; i < 500 && !fs::exists(sock); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(sock));
    address = "unix:path=" + sock.string();
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) fs::remove_all(dir);
  }
  void emit(bool going) {
    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_new(&bus), 0);
    ASSERT_GE(sd_bus_set_address(bus, address.c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(bus, 1), 0);
    ASSERT_GE(sd_bus_start(bus), 0);
    ASSERT_GE(sd_bus_request_name(bus, "org.freedesktop.login1", 0), 0);
    ASSERT_GE(sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 "PrepareForSleep", "b", going ? 1 : 0),
              0);
    sd_bus_flush_close_unref(bus);
  }
};

TEST_F(PrivateBusDrain, PrepareForSleepDrainsAndTheResumeEndsTheWait) {
  RuntimeLogCapture logs;
  connect();
  LogindPower power(address);
  ASSERT_TRUE(power.start());
  bool done = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await await_suspend_drain(*clock, power, *transport);
        done = true;
      },
      asio::detached);
  testing::settle(ioc);
  emit(true);
  ASSERT_TRUE(drive(ioc, [&] { return drains_of(coord).size() == 1; }));
  EXPECT_EQ(drains_of(coord)[0].reason, protocol::DrainReason::kSuspend);
  EXPECT_EQ(sink->read().first.state, NodeRunState::kDraining);
  ASSERT_TRUE(drive(ioc, [&] { return clock->sleeping() == 1; }));
  EXPECT_FALSE(done);
  emit(false);
  ASSERT_TRUE(drive(ioc, [&] { return done; }));
  EXPECT_EQ(logs.count(spdlog::level::info, "OS resumed after a drain for sleep — rejoining"), 1u);
}

// A clock whose wall time can jump ahead of its uptime.
class JumpClock final : public RuntimeClock {
 public:
  asio::awaitable<void> sleep(Duration d) override {
    ++ticks;
    mono += d;
    wall += d + (ticks == jump_at ? jump : Duration::zero());
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  Duration now_wall() const override { return wall; }
  Duration now_monotonic() const override { return mono; }
  Duration wall{std::chrono::seconds(1'700'000'000)};
  Duration mono{std::chrono::hours(1)};
  int ticks = 0;
  int jump_at = 0;
  Duration jump{};
};

TEST(WakeDetector, AGapOfThirtySecondsOrMoreWithinOneTickIsAWake) {
  for (auto [jump, fires] : {std::pair{29s, false}, std::pair{30s, true}}) {
    asio::io_context ioc;
    JumpClock clock;
    clock.jump_at = 3;
    clock.jump = jump;
    bool done = false;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          co_await await_wake_from_suspend(clock);
          done = true;
        },
        asio::detached);
    for (int i = 0; i < 50 && !done; ++i) ioc.run_one();
    EXPECT_EQ(done, fires) << jump.count();
    if (fires) {
      EXPECT_EQ(clock.ticks, 3);
    }
  }
}

}  // namespace
}  // namespace quorvane::node

#include "node/host/power_events.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "node/transport/test_support.h"

extern char** environ;

namespace quorvane::node {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::drive;

// A private message bus (dbus-daemon with a configuration of our own) that
// lives as long as the fixture.
class PrivateBus : public ::testing::Test {
 protected:
  fs::path dir;
  pid_t pid = -1;
  std::string address;

  void SetUp() override {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    char tmpl[] = "/tmp/qv_bus_XXXXXX";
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

  // Emits logind's PrepareForSleep(going) from a connection that owns
  // logind's name on the private bus.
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

TEST_F(PrivateBus, PrepareForSleepWakesTheWaiters) {
  asio::io_context ioc;
  LogindPower power(address);
  ASSERT_TRUE(power.start());
  bool slept = false, woke = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await power.will_sleep();
        slept = true;
        co_await power.resumed();
        woke = true;
      },
      asio::detached);
  drive(
      ioc, [] { return false; }, 20ms);
  EXPECT_FALSE(slept);
  emit(true);
  ASSERT_TRUE(drive(ioc, [&] { return slept; }));
  EXPECT_FALSE(woke);
  emit(false);
  ASSERT_TRUE(drive(ioc, [&] { return woke; }));
  EXPECT_EQ(power.sleeps(), 1u);
  EXPECT_EQ(power.wakes(), 1u);
}

TEST_F(PrivateBus, ASignalFromAnotherSenderIsIgnored) {
  LogindPower power(address);
  ASSERT_TRUE(power.start());
  sd_bus* bus = nullptr;
  ASSERT_GE(sd_bus_new(&bus), 0);
  ASSERT_GE(sd_bus_set_address(bus, address.c_str()), 0);
  ASSERT_GE(sd_bus_set_bus_client(bus, 1), 0);
  ASSERT_GE(sd_bus_start(bus), 0);
  ASSERT_GE(sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                               "PrepareForSleep", "b", 1),
            0);
  sd_bus_flush_close_unref(bus);
  emit(false);
  for (int i = 0; i < 200 && power.wakes() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(power.wakes(), 1u);
  EXPECT_EQ(power.sleeps(), 0u);
}

TEST(LogindPower, AnUnreachableBusReportsNothing) {
  asio::io_context ioc;
  LogindPower power(std::string("unix:path=/nonexistent/bus"));
  EXPECT_FALSE(power.start());
  bool done = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await power.will_sleep();
        done = true;
      },
      asio::detached);
  drive(
      ioc, [] { return false; }, 20ms);
  EXPECT_FALSE(done);
}

}  // namespace
}  // namespace quorvane::node

#include "node/host/power_events.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "node/host/idle_inhibit.h"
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

// ---------------------------------------------------------------- inhibitors

namespace quorvane::node {
namespace {

struct Inhibitor {
  const char* what;
  const char* mode;
};

// A stand-in logind on the private bus answering ListInhibitors.
class FakeLogind {
 public:
  FakeLogind(const std::string& address, std::vector<Inhibitor> locks) : locks_(std::move(locks)) {
    EXPECT_GE(sd_bus_new(&bus_), 0);
    EXPECT_GE(sd_bus_set_address(bus_, address.c_str()), 0);
    EXPECT_GE(sd_bus_set_bus_client(bus_, 1), 0);
    EXPECT_GE(sd_bus_start(bus_), 0);
    EXPECT_GE(sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", kVtable, this),
              0);
    EXPECT_GE(sd_bus_request_name(bus_, "org.freedesktop.login1", 0), 0);
    thread_ = std::thread([this] {
      while (!stop_) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) break;
        if (r == 0) sd_bus_wait(bus_, 20'000);
      }
    });
  }
  ~FakeLogind() {
    stop_ = true;
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }

 private:
  static int list(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* me = static_cast<FakeLogind*>(self);
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(m, &reply);
    sd_bus_message_open_container(reply, SD_BUS_TYPE_ARRAY, "(ssssuu)");
    for (const auto& l : me->locks_) {
      sd_bus_message_append(reply, "(ssssuu)", l.what, "test", "testing", l.mode, 0u, 1u);
    }
    sd_bus_message_close_container(reply);
    int r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("ListInhibitors", "", "a(ssssuu)", &FakeLogind::list, 0), SD_BUS_VTABLE_END};

  std::vector<Inhibitor> locks_;
  sd_bus* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(PrivateBus, IdleSleepInhibitorsAreBlockingIdleOrSleepLocks) {
  EXPECT_FALSE(idle_sleep_inhibited(address));  // nobody answers
  {
    FakeLogind logind(address, {{"shutdown", "block"}, {"sleep", "delay"}});
    EXPECT_FALSE(idle_sleep_inhibited(address));
  }
  {
    FakeLogind logind(address, {{"shutdown:idle", "block"}});
    EXPECT_TRUE(idle_sleep_inhibited(address));
  }
  EXPECT_FALSE(idle_sleep_inhibited(std::string("unix:path=/nonexistent/bus")));
}

}  // namespace
}  // namespace quorvane::node

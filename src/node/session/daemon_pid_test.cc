#include "node/session/daemon_pid.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

extern char** environ;

namespace quorvane::node {
namespace {

namespace fs = std::filesystem;

class NodeDown : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_node_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    if (child > 0) {
      ::kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    fs::remove_all(dir);
  }
  void write_pid(const std::string& text) { std::ofstream(dir / kPidFileName) << text; }
  // A shell that stays alive with "node run" in its arguments.
  void spawn_daemon_like() {
    const char* argv[] = {"sh", "-c", "sleep 30; :", "sh", "node", "run", nullptr};
    ASSERT_EQ(posix_spawn(&child, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
    // Wait until the child runs the shell (not the test binary) before it is checked.
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      auto exe = fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec);
      if (!ec && exe == shell) break;
      usleep(2000);
    }
  }
  fs::path dir;
  pid_t child = -1;
  std::string shell = fs::canonical("/bin/sh").string();
};

TEST_F(NodeDown, ReadsOnlyAWellFormedPid) {
  EXPECT_FALSE(read_pid(dir));
  for (auto [text, want] :
       std::vector<std::pair<std::string, std::optional<pid_t>>>{{"1234\n", 1234},
                                                                 {"  +77 \n", 77},
                                                                 {"-5", -5},
                                                                 {"12ab", std::nullopt},
                                                                 {"", std::nullopt},
                                                                 {"99999999999", std::nullopt},
                                                                 {"- 5", std::nullopt}}) {
    write_pid(text);
    EXPECT_EQ(read_pid(dir), want) << text;
  }
}

TEST_F(NodeDown, NeverSignalsZeroNegativeOrAForeignProcess) {
  EXPECT_EQ(node_down(dir, shell), "no provider node is running (no pidfile).");
  for (const char* bad : {"0", "-1", "1", "-4242"}) {
    write_pid(bad);
    EXPECT_EQ(node_down(dir, shell), "no provider node is running (stale pidfile cleared).") << bad;
    EXPECT_FALSE(fs::exists(dir / kPidFileName));
  }
  // A live process that is not our program (a recycled pid) is left alone.
  spawn_daemon_like();
  write_pid(std::to_string(child) + "\n");
  EXPECT_EQ(node_down(dir, current_exe_path()),
            "no provider node is running (stale pidfile cleared).");
  EXPECT_EQ(::kill(child, 0), 0);  // still alive
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0);
}

TEST_F(NodeDown, StopsTheDaemonThePidFileNames) {
  spawn_daemon_like();
  EXPECT_TRUE(is_node_daemon(child, shell));
  write_pid(std::to_string(child) + "\n");
  EXPECT_EQ(node_down(dir, shell),
            "sent stop to provider node (pid " + std::to_string(child) + ").");
  EXPECT_FALSE(fs::exists(dir / kPidFileName));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  child = -1;
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace quorvane::node

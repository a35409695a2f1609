#include "cli/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "cli/target.h"
#include "home/test_env.h"

namespace quorvane::cli {
namespace {

namespace fs = std::filesystem;
using home::testing::ScopedEnv;
using home::testing::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Dead or a zombie: the process no longer runs.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(ChildEnv, SecretsNeverReachAChild) {
  struct Case {
    const char* name;
    bool secret;
  };
  for (const Case& c :
       {Case{"QUORVANE_OWNER_SECRET", true}, Case{"QUORVANE_OWNER_ACCOUNT", true},
        Case{"QUORVANE_API_KEY", true}, Case{"QUORVANE_ACCESS_TOKEN", true},
        Case{"QUORVANE_SERVE_LOCAL_TOKEN", true}, Case{"QUORVANE_VYRE_CREDENTIALS", true},
        Case{"GITHUB_TOKEN", true}, Case{"OPENAI_API_KEY", true}, Case{"db_password", true},
        Case{"AWS_SECRET", true}, Case{"PATH", false}, Case{"HOME", false},
        Case{"QUORVANE_HOME", false}, Case{"TOKENIZERS_PARALLELISM", false}}) {
    EXPECT_EQ(is_secret_env(c.name), c.secret) << c.name;
  }
  EXPECT_EQ(
      child_environment({"PATH=/bin", "QUORVANE_API_KEY=k", "X=old", "A_TOKEN=t"}, {{"X", "new"}}),
      (std::vector<std::string>{"PATH=/bin", "X=new"}));
}

TEST(Child, RunsWithoutSecretsAndDiesWithItsGroup) {
  TempDir tmp;
  ScopedEnv key("QUORVANE_API_KEY", "sk-secret");
  ScopedEnv owner("QUORVANE_OWNER_SECRET", "owner-secret");
  const fs::path env_file = tmp.path() / "env", pid_file = tmp.path() / "pid";
  auto child = spawn_child(
      ChildSpec{.program = "sh",
                .args = {"-c",
                         "env > env.tmp && mv env.tmp env; sleep 600 & echo $! > pid.tmp && mv "
                         "pid.tmp pid; wait"},
                .cwd = tmp.path(),
                .set_env = {{"NEXT_PUBLIC_QUORVANE_API_URL", "http://127.0.0.1:1"}},
                .own_group = true});
  ASSERT_TRUE(child) << child.error().message();
  for (int i = 0; i < 500 && !fs::exists(pid_file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(pid_file));
  const std::string env = slurp(env_file);
  EXPECT_NE(env.find("NEXT_PUBLIC_QUORVANE_API_URL=http://127.0.0.1:1\n"), std::string::npos);
  EXPECT_EQ(env.find("secret"), std::string::npos) << env;
  const pid_t grandchild = std::stoi(slurp(pid_file));
  EXPECT_FALSE(gone(grandchild));

  child->kill_group();
  EXPECT_EQ(child->wait(), 128 + SIGKILL);
  for (int i = 0; i < 500 && !gone(grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone(grandchild)) << "the whole group is stopped";
}

TEST(Child, StartFailures) {
  TempDir tmp;
  auto missing = spawn_child(ChildSpec{.program = "qv-no-such-program-here"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  // A program in the current directory is never found through PATH.
  const fs::path fake = tmp.path() / "qvfake";
  std::ofstream(fake) << "#!/bin/sh\nexit 0\n";
  fs::permissions(fake, fs::perms::owner_all);
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  ScopedEnv path("PATH", ".::/usr/bin:/bin");
  auto r = spawn_child(ChildSpec{.program = "qvfake"});
  fs::current_path(cwd);
  EXPECT_FALSE(r);

  auto bad_cwd = spawn_child(ChildSpec{.program = "/bin/true", .cwd = tmp.path() / "nope"});
  ASSERT_FALSE(bad_cwd);
  EXPECT_EQ(bad_cwd.error(), std::errc::no_such_file_or_directory);

  auto ok = spawn_child(ChildSpec{.program = "/bin/sh", .args = {"-c", "exit 3"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->wait(), 3);
  EXPECT_EQ(describe_exit(3), "exit status: 3");
  EXPECT_EQ(describe_exit(128 + 9), "signal: 9");
}

TEST(UseVerb, StoresAndConfirms) {
  TempDir tmp;
  ScopedEnv home("QUORVANE_HOME", (tmp.path() / "h").c_str());
  ScopedEnv url("QUORVANE_URL", "ws://ignored:1");
  std::ostringstream out;
  ASSERT_TRUE(set_active(" local ", out));
  EXPECT_EQ(out.str(),
            "Active target set to 'local' \xe2\x86\x92 ws://127.0.0.1:7070\n(stored in " +
                (tmp.path() / "h" / "config.toml").string() + ")\n");
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "h" / "config.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (const char* bad : {"WS://h", "http://h", "nope"}) {
    std::ostringstream o;
    auto r = set_active(bad, o);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("invalid target \"") + bad +
                                       "\": expected 'local', 'global', or a ws:// / wss:// URL");
    EXPECT_TRUE(o.str().empty());
  }
  std::ostringstream o;
  auto bare = set_active("wss://", o);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(),
            "invalid target \"wss://\": expected local, global, or a ws://|wss:// URL");
  EXPECT_EQ(parse_arch("  ").error().message(), "empty arch name");
  EXPECT_EQ(parse_arch(" llama ").value(), "llama");
}

}  // namespace
}  // namespace quorvane::cli

// Runs the built `quorvane` program as a child process: exit statuses,
// streams, files it writes, the HTTP it speaks to a loopback coordinator
// stand-in, and the processes it starts itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "cli/test_http_server.h"
#include "coordinator/options/state_base.h"
#include "home/test_env.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using quorvane::home::testing::TempDir;
using quorvane::testing::FixtureServer;
using namespace std::chrono_literals;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// A running quorvane with its standard streams read by the test.
class Program {
 public:
  Program(std::vector<std::string> args,
          const std::map<std::string, std::optional<std::string>>& env, const fs::path& cwd = {}) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string s = *e;
      vars[s.substr(0, s.find('='))] = s.substr(s.find('=') + 1);
    }
    vars.erase("SPDLOG_LEVEL");
    for (const auto& [k, v] : env) {
      if (v) {
        vars[k] = *v;
      } else {
        vars.erase(k);
      }
    }
    std::vector<std::string> env_s;
    for (const auto& [k, v] : vars) env_s.push_back(k + "=" + v);
    args.insert(args.begin(), QUORVANE_BIN);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }

  // Reads output until `needle` shows on standard output or `limit` passes.
  bool wait_for_output(std::string_view needle, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (outcome_.out.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end || !pump(50)) return false;
    }
    return true;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  Outcome finish(std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pump(50)) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ADD_FAILURE() << "quorvane did not end in time";
      }
    }
    int st = 0;
    ::waitpid(pid_, &st, 0);
    outcome_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    ::close(out_fd_);
    ::close(err_fd_);
    return outcome_;
  }

 private:
  // False once both streams are at end of file.
  bool pump(int timeout_ms) {
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (open_[0] + open_[1] == 0) return false;
    if (!open_[0]) p[0].fd = -1;
    if (!open_[1]) p[1].fd = -1;
    ::poll(p, 2, timeout_ms);
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!open_[i] || !(p[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        open_[i] = false;
        continue;
      }
      (i == 0 ? outcome_.out : outcome_.err).append(buf, static_cast<size_t>(n));
    }
    return open_[0] || open_[1];
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool open_[2] = {true, true};
  Outcome outcome_;
};

Outcome run(std::vector<std::string> args,
            const std::map<std::string, std::optional<std::string>>& env = {}) {
  return Program(std::move(args), env).finish();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(QuorvaneProgram, VersionAndHelp) {
  const Outcome v = run({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "quorvane 0.0.1 (protocol 89)\n");
  EXPECT_EQ(v.err, "");

  const Outcome bare = run({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_NE(bare.err.find("dashboard"), std::string::npos);

  const Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Set the active target every verb dials"), std::string::npos);
}

TEST(QuorvaneProgram, ExitStatusesOfRefusalsAndMissingSubsystems) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {{"--no-such-flag"}, 2, "--no-such-flag"},
      {{"node", "--version"}, 2, "--version"},
      {{"node"}, 2, "Usage: quorvane node"},
      {{"deployments", "--cluster=yes"}, 2, "cluster"},
      {{"up", "--arch", "nanogpt-tiny"},
       1,
       "Error: `quorvane up` is not available in this build: the local mesh is not built yet\n"},
      {{"node", "run", "--coordinator", "ws://127.0.0.1:7070"},
       1,
       "Error: `quorvane node run` is not available in this build"},
      {{"chat", "hello"}, 1, "`quorvane chat` is not available"},
      {{"models", "--json"}, 1, "`quorvane models` is not available"},
      {{"eval", "run", "--output-path", "o", "--job", "j", "--step", "1"},
       1,
       "`quorvane eval run` is not available"},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, c.status) << c.args.front() << "\n" << o.err;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << c.args.front() << "\n" << o.err;
    EXPECT_EQ(o.out, "") << c.args.front();
  }
}

// The environment variables of the coordinator's options, all unset unless a
// test sets them.
std::map<std::string, std::optional<std::string>> coordinator_env(const fs::path& home) {
  std::map<std::string, std::optional<std::string>> env = {{"QUORVANE_HOME", home.string()}};
  for (const char* v : {"QUORVANE_BATCH_OFFLINE_CONCURRENCY",
                        "QUORVANE_BATCH_ADMISSION_TOKENS_PER_WORKER_PER_SEC",
                        "QUORVANE_BATCH_ADMISSION_SLACK_MULTIPLIER",
                        "QUORVANE_BATCH_TTL_MULTIPLIERS",
                        "QUORVANE_CHECKPOINT_GATEWAY_PUBLIC_URL",
                        "QUORVANE_CHECKPOINT_GATEWAY_TOKEN",
                        "QUORVANE_ADMIN_ACCOUNTS",
                        "QUORVANE_REQUIRE_API_KEY",
                        "QUORVANE_TRUSTED_PROXIES",
                        "QUORVANE_CLIENT_RATE_LIMIT_BURST",
                        "QUORVANE_CLIENT_RATE_LIMIT_PER_MIN",
                        "QUORVANE_UPGRADE_TARGET_BINARY_HASH",
                        "QUORVANE_UPGRADE_TARGET_MLX_BINARY_HASH",
                        "QUORVANE_UPGRADE_TARGET_CUDA_BINARY_HASH",
                        "QUORVANE_UPGRADE_TARGET_CPU_BINARY_HASH",
                        "QUORVANE_UPGRADE_CHANNEL",
                        "QUORVANE_ACCEPT_SERVING_SOURCE_ROOT",
                        "QUORVANE_ACCEPT_SERVING_VISION_ROOT",
                        "QUORVANE_PROTOCOL_CUSTODY",
                        "QUORVANE_PROTOCOL_CUSTODY_MPC_CONTRACT",
                        "QUORVANE_PROTOCOL_CUSTODY_PATH_PREFIX",
                        "QUORVANE_PROTOCOL_CUSTODY_DSTACK_ENDPOINT",
                        "QUORVANE_PROTOCOL_CUSTODY_PURPOSE",
                        "QUORVANE_VYRE_RPC_URL",
                        "QUORVANE_VYRE_RPC_API_KEY",
                        "QUORVANE_VYRE_SIGNER_KEY_FILE",
                        "QUORVANE_VYRE_GOVERNANCE",
                        "QUORVANE_APP_LINK_AUDIENCE",
                        "QUORVANE_INFER_TIMEOUT_SECS",
                        "HF_ENDPOINT"}) {
    env[v] = std::nullopt;
  }
  return env;
}

TEST(CoordinatorProgram, ChecksAndLocksThenSaysItIsNotAvailable) {
  TempDir tmp;
  const auto env = coordinator_env(tmp.path() / "home");
  const Outcome o =
      run({"coordinator", "--bind", "127.0.0.1:0", "--http-bind", "127.0.0.1:0"}, env);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("Error: `quorvane coordinator` is not available in this build: the "
                       "coordinator state is not built yet\n"),
            std::string::npos)
      << o.err;
  // The open defaults are named at start-up.
  EXPECT_NE(o.err.find("--require-api-key is off"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("--require-blessed-stub is off"), std::string::npos) << o.err;
  // The default state base was created and locked with an owner-only file.
  EXPECT_EQ(mode_of(tmp.path() / "home" / "state" / "coordinator.lock"), 0600u);
  EXPECT_EQ(o.out, "");

  // A refusal of building ends it before any state base is touched.
  const Outcome refused = run({"coordinator", "--owner-mode", "Protocol", "--state-base",
                               (tmp.path() / "untouched").string()},
                              env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Error: unknown --owner-mode 'Protocol' (expected "
                             "submitter|protocol)\n"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(tmp.path() / "untouched"));

  const Outcome usage = run({"coordinator", "--num-stages", "x"}, env);
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("invalid value 'x' for '--num-stages <NUM_STAGES>'"), std::string::npos);
}

TEST(CoordinatorProgram, SecondCoordinatorOnAStateBaseIsRefused) {
  TempDir tmp;
  const fs::path state = tmp.path() / "state";
  const auto env = coordinator_env(tmp.path() / "home");
  // This process holds the state base the way a running coordinator does.
  quorvane::coordinator::CoordinatorConfig held;
  held.state_base = state.string();
  auto lock = quorvane::coordinator::lock_state_base(held);
  ASSERT_TRUE(lock && lock->has_value());

  const std::string expected =
      "Error: another coordinator holds this state base: give this one its own --state-base, or "
      "stop the other\n\nCaused by:\n    another coordinator is running on the state base " +
      state.string() + " (it holds " + (state / "coordinator.lock").string() +
      "): only one coordinator may use a state base\n";
  for (bool unguarded : {false, true}) {
    std::vector<std::string> args = {"coordinator", "--state-base", state.string(),
                                     "--checkpoint-store-base", (tmp.path() / "ckpt").string()};
    if (unguarded) args.push_back("--unguarded-state-base");
    const Outcome o = run(args, env);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_TRUE(o.err.ends_with(expected)) << o.err;
  }

  lock->reset();
  const Outcome after = run({"coordinator", "--state-base", state.string(), "--bind", "127.0.0.1:0",
                             "--http-bind", "127.0.0.1:0"},
                            env);
  EXPECT_EQ(after.status, 1);
  EXPECT_NE(after.err.find("is not available in this build"), std::string::npos) << after.err;
}

TEST(CoordinatorProgram, StateBaseInsideTheStoreIsRefused) {
  TempDir tmp;
  const fs::path store = tmp.path() / "ckpt";
  const Outcome o = run({"coordinator", "--checkpoint-store-base", store.string(), "--state-base",
                         (store / "state").string()},
                        coordinator_env(tmp.path() / "home"));
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("Error: the state base " + (store / "state").string() +
                       " is the checkpoint store " + store.string() + " or inside it"),
            std::string::npos)
      << o.err;
  EXPECT_FALSE(fs::exists(store / "state" / "coordinator.lock"));
}

TEST(CoordinatorProgram, HelpGolden) {
  TempDir tmp;
  auto env = coordinator_env(tmp.path() / "home");
  env["QUORVANE_CHECKPOINT_GATEWAY_TOKEN"] = "very-secret-token";
  env["QUORVANE_VYRE_RPC_API_KEY"] = "rpc-secret-key";
  env["QUORVANE_VYRE_SIGNER_KEY_FILE"] = "/secret/signer.json";
  env["QUORVANE_UPGRADE_CHANNEL"] = "beta";
  const Outcome help = run({"coordinator", "--help"}, env);
  EXPECT_EQ(help.status, 0);
  const fs::path golden = fs::path(QV_TESTDATA) / "coordinator_help.txt";
  if (std::getenv("QV_UPDATE_GOLDEN") != nullptr) std::ofstream(golden) << help.out;
  EXPECT_EQ(help.out, slurp(golden));
  for (const char* secret : {"very-secret-token", "rpc-secret-key", "signer.json"}) {
    EXPECT_EQ(help.out.find(secret), std::string::npos) << secret;
  }
  // The short page keeps one paragraph per option.
  const Outcome brief = run({"coordinator", "-h"}, env);
  EXPECT_EQ(brief.status, 0);
  EXPECT_EQ(brief.out.find("Not a per-job quota"), std::string::npos);
  EXPECT_NE(help.out.find("Not a per-job quota"), std::string::npos);
}

TEST(QuorvaneProgram, UseCreatesAPrivateHome) {
  TempDir tmp;
  const fs::path home = tmp.path() / "fresh" / "home";
  const std::map<std::string, std::optional<std::string>> env = {{"QUORVANE_HOME", home.string()},
                                                                 {"QUORVANE_URL", std::nullopt}};
  const Outcome o = run({"use", "local"}, env);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Active target set to 'local' \xe2\x86\x92 ws://127.0.0.1:7070\n(stored in " +
                       (home / "config.toml").string() + ")\n");
  EXPECT_EQ(mode_of(home), 0700u);
  EXPECT_EQ(mode_of(home / "config.toml"), 0600u);

  // A hand-edited file keeps its comments and line endings.
  {
    std::ofstream f(home / "config.toml", std::ios::binary);
    f << "# mine\r\ntarget = \"local\" # old\r\nglobal_url = \"wss://g.example\"\r\n";
  }
  const Outcome g = run({"use", "global"}, env);
  ASSERT_EQ(g.status, 0) << g.err;
  EXPECT_NE(g.out.find("\xe2\x86\x92 wss://g.example\n"), std::string::npos) << g.out;
  EXPECT_EQ(slurp(home / "config.toml"),
            "# mine\r\ntarget = \"global\"\r\nglobal_url = \"wss://g.example\"\r\n");

  const Outcome bad = run({"use", "http://x"}, env);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("Error: invalid target \"http://x\""), std::string::npos);
}

TEST(QuorvaneProgram, UseRefusesASymlinkedHomeEntry) {
  TempDir tmp;
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home);
  fs::create_directories(tmp.path() / "elsewhere");
  fs::create_symlink(tmp.path() / "elsewhere" / "config.toml", home / "config.toml");
  const Outcome o = run({"use", "local"}, {{"QUORVANE_HOME", home.string()}});
  // The file is replaced by rename, never written through the link.
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere" / "config.toml"));
  EXPECT_FALSE(fs::is_symlink(home / "config.toml"));
}

TEST(QuorvaneProgram, DeploymentsJsonStaysParseableWithLogging) {
  FixtureServer server([](const std::string&) {
    return FixtureServer::http(200, R"([{"model":"m","replicas":1}])");
  });
  const Outcome o =
      run({"deployments", "--json", "--addr", server.addr()}, {{"SPDLOG_LEVEL", "trace"}});
  ASSERT_EQ(o.status, 0) << o.err;
  const auto doc = nlohmann::json::parse(o.out);
  EXPECT_EQ(doc.at(0).at("model"), "m");

  FixtureServer busy([](const std::string&) { return FixtureServer::http(503, "busy"); });
  const Outcome b = run({"deployments", "--addr", busy.addr()});
  EXPECT_EQ(b.status, 1);
  EXPECT_EQ(b.err, "Error: coordinator returned HTTP 503: busy\n");
}

class DashboardProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = tmp_.path() / "dash";
    fs::create_directories(project_);
    std::ofstream(project_ / "package.json") << "{}\n";
    bin_ = tmp_.path() / "bin";
    fs::create_directories(bin_);
    // A stand-in for npm: records its arguments and environment, starts a
    // long-lived grandchild and waits (or fails a build when asked to).
    std::ofstream(bin_ / "npm") << "#!/bin/sh\n"
                                   "echo \"$@\" >> args\n"
                                   "env > env.tmp && mv env.tmp env\n"
                                   "if [ \"$1 $2\" = \"run build\" ] && [ -e fail-build ]; then "
                                   "exit 3; fi\n"
                                   "if [ \"$1 $2\" = \"run build\" ]; then exit 0; fi\n"
                                   "sleep 600 & echo $! > pid.tmp && mv pid.tmp pid\n"
                                   "wait\n";
    fs::permissions(bin_ / "npm", fs::perms::owner_all);
  }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"PATH", bin_.string() + ":/usr/bin:/bin"},
            {"QUORVANE_DASHBOARD_DIR", project_.string()},
            {"QUORVANE_API_KEY", "sk-do-not-leak"},
            {"QUORVANE_OWNER_SECRET", "owner-do-not-leak"}};
  }

  static bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
  }

  TempDir tmp_;
  fs::path project_, bin_;
};

TEST_F(DashboardProgram, DevServerRunsWithoutSecretsAndStopsWithItsGroup) {
  Program p({"dashboard", "--coordinator", "http://10.0.0.1:8080"}, env());
  ASSERT_TRUE(p.wait_for_output("Press Ctrl-C to stop.\n"));
  for (int i = 0; i < 500 && !fs::exists(project_ / "pid"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(project_ / "pid"));
  const pid_t grandchild = std::stoi(slurp(project_ / "pid"));
  p.signal(SIGINT);
  const Outcome o = p.finish();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "dashboard starting [dev] (API \xe2\x86\x92 http://10.0.0.1:8080)\n  open "
            "http://localhost:3000\nPress Ctrl-C to stop.\n");
  EXPECT_EQ(slurp(project_ / "args"), "run dev\n");
  const std::string child_env = slurp(project_ / "env");
  EXPECT_NE(child_env.find("NEXT_PUBLIC_QUORVANE_API_URL=http://10.0.0.1:8080\n"),
            std::string::npos);
  EXPECT_EQ(child_env.find("do-not-leak"), std::string::npos);
  for (int i = 0; i < 500 && !gone(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(grandchild));
}

TEST_F(DashboardProgram, ProductionBuildFailureStartsNoServer) {
  std::ofstream(project_ / "fail-build") << "";
  const Outcome o = run({"dashboard", "--production"}, env());
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(
      o.err.find("Error: `npm run build` failed in " + project_.string() + " (exit status: 3)"),
      std::string::npos)
      << o.err;
  EXPECT_EQ(slurp(project_ / "args"), "run build\n");
}

TEST_F(DashboardProgram, NeverRunsTheCurrentDirectorysProject) {
  fs::create_directories(tmp_.path() / "cwd" / "dashboard");
  std::ofstream(tmp_.path() / "cwd" / "dashboard" / "package.json") << "{}\n";
  auto e = env();
  e["QUORVANE_DASHBOARD_DIR"] = std::nullopt;
  const Outcome o = Program({"dashboard"}, e, tmp_.path() / "cwd").finish();
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("couldn't find the dashboard"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(tmp_.path() / "cwd" / "dashboard" / "args"));
}

}  // namespace

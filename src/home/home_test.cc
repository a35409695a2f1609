#include "home/home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "home/test_env.h"

namespace quorvane::home {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Home, ComesFromTheEnvironmentEachCall) {
  struct Case {
    const char* quorvane_home;
    const char* home;
    fs::path want;
  };
  const Case cases[] = {
      {"   ", "/u/me", "/u/me/.quorvane"},
      {"/srv/qv", "/u/me", "/srv/qv"},
      {"/srv/qv", nullptr, "/srv/qv"},
      {" /srv/qv", "/u/me", " /srv/qv"},  // used exactly as set
      {nullptr, "/u/me", "/u/me/.quorvane"},
      {nullptr, nullptr, ".quorvane"},
  };
  for (const auto& c : cases) {
    ScopedEnv a("QUORVANE_HOME", c.quorvane_home);
    ScopedEnv b("HOME", c.home);
    EXPECT_EQ(home(), c.want) << (c.quorvane_home ? c.quorvane_home : "<unset>");
  }
  ScopedEnv a("QUORVANE_HOME", "/h");
  EXPECT_EQ(node_key_path(), fs::path("/h/node/key"));
  EXPECT_EQ(app_attest_socket(), fs::path("/h/desktop/app-attest.sock"));
  EXPECT_EQ(models(), fs::path("/h/models"));
}

class EnsureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "h";
    fs::create_directory(root_);
    env_.emplace("QUORVANE_HOME", root_.c_str());
  }
  TempDir tmp_;
  fs::path root_;
  std::optional<ScopedEnv> env_;
};

TEST_F(EnsureTest, RefusesDotDotAndCreatesNothing) {
  auto r = ensure(root_ / "node" / ".." / ".." / "etc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HomeErrorKind::kInvalidInput);
  EXPECT_EQ(r.error().message(), "refusing " + (root_ / "node/../../etc").string() +
                                     ": a `..` leaves the quorvane home");
  EXPECT_FALSE(fs::exists(root_ / "node"));
}

TEST_F(EnsureTest, AcceptsDotAndCreatesWithMode0700) {
  const mode_t old = ::umask(022);
  auto r = ensure(root_ / "." / "models");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(fs::is_directory(root_ / "models"));
  EXPECT_EQ(mode_of(root_ / "models"), 0700u);
  ::umask(old);
}

TEST_F(EnsureTest, RefusesASymlinkBelowTheHomeButFollowsTheHomeItself) {
  fs::create_directory(tmp_.path() / "elsewhere");
  fs::create_directory_symlink(tmp_.path() / "elsewhere", root_ / "node");
  auto r = ensure(root_ / "node" / "attestation");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "refusing " + (root_ / "node").string() + ": a symlink inside the quorvane home");
  EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere" / "attestation"));

  fs::create_directory_symlink(root_, tmp_.path() / "link");
  ScopedEnv linked("QUORVANE_HOME", (tmp_.path() / "link").c_str());
  auto ok = ensure(tmp_.path() / "link" / "models" / "m");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(fs::is_directory(root_ / "models" / "m"));
}

TEST_F(EnsureTest, PrivateTopLevelDirectoriesLoseGroupAndOtherBits) {
  struct Case {
    const char* top;
    mode_t want;
  };
  for (const Case& c : {Case{"state", 0700}, Case{"keys", 0700}, Case{"node", 0700},
                        Case{"desktop", 0700}, Case{"checkpoints", 0755}}) {
    fs::create_directory(root_ / c.top);
    ::chmod((root_ / c.top).c_str(), 0755);
    auto r = ensure(root_ / c.top / "sub");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(mode_of(root_ / c.top), c.want) << c.top;
  }
}

TEST_F(EnsureTest, PathsOutsideTheHomeAreCreatedWithoutRefusals) {
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp_.path());
  auto r = ensure("rel/a/../b");
  fs::current_path(cwd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(fs::is_directory(tmp_.path() / "rel" / "b"));
  EXPECT_EQ(mode_of(tmp_.path() / "rel"), 0700u);
}

TEST_F(EnsureTest, ReportsCreationErrors) {
  std::ofstream(root_ / "models") << "a file";
  auto r = ensure(root_ / "models" / "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HomeErrorKind::kIo);
}

TEST(HomeJoin, RefusesEscapesAndOddNames) {
  const fs::path base = "/h/models";
  for (const char* bad : {"", ".", "./", "/etc", "../x", "a/../../b", "c:x", "a\\b"}) {
    auto r = home_join(base, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, HomeErrorKind::kInvalidInput);
    EXPECT_NE(r.error().message().find(" is not a name under /h/models: `..`, absolute"),
              std::string::npos);
  }
  EXPECT_FALSE(home_join(base, std::string_view("a\0b", 3)));
  EXPECT_EQ(home_join(base, "..").error().message(),
            "\"..\" is not a name under /h/models: `..`, absolute and drive-prefixed paths, empty "
            "names, `:`, `\\` and NUL are refused");
  struct Good {
    const char* name;
    fs::path want;
  };
  for (const Good& g : {Good{"llama", "/h/models/llama"}, Good{"org/model", "/h/models/org/model"},
                        Good{"..abc", "/h/models/..abc"}, Good{"./x", "/h/models/./x"}}) {
    auto r = home_join(base, g.name);
    ASSERT_TRUE(r) << g.name;
    EXPECT_EQ(*r, g.want);
  }
}

TEST(DefaultStateBase, FollowsTheStore) {
  TempDir tmp;
  ScopedEnv env("QUORVANE_HOME", (tmp.path() / "h").c_str());
  const fs::path h = tmp.path() / "h";
  EXPECT_EQ(default_state_base(h / "checkpoints/"), h / "state");
  EXPECT_EQ(default_state_base(h / "." / "checkpoints"), h / "state");
  EXPECT_EQ(default_state_base(h / "x" / ".." / "checkpoints"), h / "state");
  EXPECT_EQ(default_state_base("/data/ckpt/"), fs::path("/data/ckpt-state"));
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  const fs::path rel = default_state_base("ckpt");
  fs::current_path(cwd);
  EXPECT_EQ(rel, normalize_lexically(tmp.path() / "ckpt-state"));
}

TEST(ConfigIoPanic, PrintsAndExitsNonZero) {
  EXPECT_EXIT(config_io_panic("/h/config.toml",
                              HomeError::io(std::make_error_code(std::errc::permission_denied))),
              ::testing::ExitedWithCode(1), "read /h/config.toml: Permission denied");
}

}  // namespace
}  // namespace quorvane::home

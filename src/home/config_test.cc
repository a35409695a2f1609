#include "home/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "home/home.h"
#include "home/test_env.h"

namespace quorvane::home {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ParseConfig, ReadsTheFlatPartOnly) {
  struct Case {
    const char* text;
    ConfigMap want;
  };
  const Case cases[] = {
      {"", {}},
      {"# c\n\ntarget = \"local\"\n", {{"target", "local"}}},
      {"a = \"'x'\"\n", {{"a", "x"}}},
      {"a = b = c\n", {{"a", "b = c"}}},
      {"= v\n", {{"", "v"}}},
      {"a = 1\na = 2\n", {{"a", "2"}}},
      {"  k  =   \"v\"  \r\n", {{"k", "v"}}},
      {"noequals\n#x = 1\n", {}},
      {"a = 1\n[sec]\ntarget = \"x\"\n", {{"a", "1"}}},
      {"a = \"\"\"q\"\n", {{"a", "q"}}},
      {"last = unterminated", {{"last", "unterminated"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_config(c.text), c.want) << c.text;
}

TEST(SerializeConfig, WritesHeaderThenSortedEntries) {
  EXPECT_EQ(serialize_config({{"target", "local"}, {"global_url", "wss://g"}}),
            "# QuorVane config \xe2\x80\x94 managed by `quorvane use` / `quorvane login`.\n"
            "global_url = \"wss://g\"\n"
            "target = \"local\"\n");
}

// Golden rewrites: the old file, the target set, the new file byte for byte.
TEST(RewriteConfig, KeepsEverythingButTheTargetLines) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"inserted after the last entry, section untouched",
       "# mine\n\nfoo = \"bar\"\n[table]\ntarget = \"x\"\n",
       "# mine\n\nfoo = \"bar\"\ntarget = \"global\"\n[table]\ntarget = \"x\"\n"},
      {"CRLF kept", "# c\r\nfoo = \"bar\"\r\n", "# c\r\nfoo = \"bar\"\r\ntarget = \"global\"\r\n"},
      {"unterminated last line gets a line ending first", "foo = \"bar\"",
       "foo = \"bar\"\ntarget = \"global\"\n"},
      {"two target lines both change, indentation and terminators kept",
       "target = \"a\" # old\n  target = 'b'\r\nz = 1",
       "target = \"global\"\n  target = \"global\"\r\nz = 1"},
      {"no entries: after the leading comment run", "# header\n# more\n\n[s]\nk = v\n",
       "# header\n# more\ntarget = \"global\"\n\n[s]\nk = v\n"},
      {"no entries, blank first", "\n# c\n", "target = \"global\"\n\n# c\n"},
      {"only a section", "[s]\n", "target = \"global\"\n[s]\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewrite_config(c.before, {{"target", "global"}}), c.after) << c.name;
  }
}

TEST(ValidateRendered, NamesTheFirstEntryThatDoesNotSurvive) {
  struct Case {
    const char* text;
    ConfigMap expected;
    const char* offender;  // empty: valid
  };
  const Case cases[] = {
      {"a = \"1\"\n", {{"a", "1"}}, ""},
      {"a = \"1\"\n", {{"a", "2"}}, "\"a\""},
      {"a = \"1\"\nb = \"2\"\n", {{"a", "1"}}, "\"b\" (injected)"},
      {"a = \"\"x\"\"\n", {{"a", "\"x\""}}, "\"a\""},
  };
  for (const auto& c : cases) {
    auto r = validate_rendered("/h/config.toml", c.text, c.expected);
    if (std::string_view(c.offender).empty()) {
      EXPECT_TRUE(r) << c.text;
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(),
              std::string("config entry ") + c.offender +
                  " cannot be written back to /h/config.toml unchanged \xe2\x80\x94 the flat `key "
                  "= \"value\"` format has no escaping. Remove or repair that line to continue.");
  }
}

TEST(NormalizeTarget, AcceptsOnlyTheThreeForms) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  const Case cases[] = {
      {"local", "local"},     {"  global  ", "global"}, {"ws://h:1", "ws://h:1"},
      {"wss://h", "wss://h"}, {"ws://", nullptr},       {"wss://", nullptr},
      {"WS://h", nullptr},    {"Local", nullptr},       {"http://h", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = normalize_target(c.in);
    if (c.out == nullptr) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), "invalid target " + debug_quoted(trim(c.in)) +
                                         ": expected local, global, or a ws://|wss:// URL");
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out);
    }
  }
  for (const char* bad : {"ws://a\"b", "ws://a'b", "ws://a\x01", "ws://a\xc2\x85"}) {
    auto r = normalize_target(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "config values must not contain quotes or control characters");
  }
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.emplace("QUORVANE_HOME", (tmp_.path() / "home").c_str()); }
  fs::path config() const { return tmp_.path() / "home" / "config.toml"; }
  TempDir tmp_;
  std::optional<ScopedEnv> env_;
  ScopedEnv url_{"QUORVANE_URL", nullptr};
  ScopedEnv global_{"QUORVANE_GLOBAL_URL", nullptr};
};

TEST_F(ConfigFileTest, FirstUseCreatesPrivateHomeAndFile) {
  const mode_t old = ::umask(022);
  ASSERT_TRUE(set_active_target("local"));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((tmp_.path() / "home").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(config()), serialize_config({{"target", "local"}}));
  int files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(tmp_.path() / "home")) ++files;
  EXPECT_EQ(files, 1) << "no temporary file is left behind";
}

TEST_F(ConfigFileTest, RewriteKeepsOtherKeysAndResolves) {
  ASSERT_TRUE(write_config_text_at(config(), "# mine\nglobal_url = \"wss://g.example\"\n"));
  ASSERT_TRUE(set_active_target(" global "));
  EXPECT_EQ(slurp(config()), "# mine\nglobal_url = \"wss://g.example\"\ntarget = \"global\"\n");
  EXPECT_EQ(resolve_active_ws_at(config()).value(), "wss://g.example");
}

TEST_F(ConfigFileTest, InvalidTargetsLeaveTheFileAlone) {
  ASSERT_TRUE(set_active_target("local"));
  const std::string before = slurp(config());
  EXPECT_FALSE(set_active_target("wss://"));
  EXPECT_FALSE(set_active_target("ws://x\"y"));
  EXPECT_EQ(slurp(config()), before);
}

TEST_F(ConfigFileTest, ReadErrorsAreReturnedNotTreatedAsEmpty) {
  fs::create_directories(config());  // a directory where the file should be
  auto r = resolve_active_ws_at(config());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HomeErrorKind::kIo);
  EXPECT_FALSE(set_active_target("local"));
  EXPECT_EQ(resolve_ws_at(config(), "local").value(), "ws://127.0.0.1:7070");
}

TEST_F(ConfigFileTest, FailedWriteRemovesItsTemporaryFile) {
  const fs::path dir = tmp_.path() / "home" / "occupied";
  fs::create_directories(dir / "inside");  // rename over a non-empty directory fails
  auto r = write_config_text_at(dir, "target = \"local\"\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HomeErrorKind::kIo);
  for (auto& e : fs::directory_iterator(tmp_.path() / "home")) {
    EXPECT_EQ(e.path().filename(), "occupied") << "left behind: " << e.path();
  }
}

// Target precedence: command line over QUORVANE_URL over the file over local.
TEST_F(ConfigFileTest, ResolutionPrecedence) {
  struct Case {
    const char* file;        // config.toml text, nullptr: no file
    const char* url_env;     // QUORVANE_URL
    const char* global_env;  // QUORVANE_GLOBAL_URL
    std::optional<std::string> flag;
    const char* want;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, std::nullopt, "ws://127.0.0.1:7070"},
      {"target = \"ws://file:1\"\n", nullptr, nullptr, std::nullopt, "ws://file:1"},
      {"target = \"ws://file:1\"\n", "ws://env:2", nullptr, std::nullopt, "ws://env:2"},
      {"target = \"ws://file:1\"\n", "http://nope", nullptr, std::nullopt, "ws://file:1"},
      {"target = \"ws://file:1\"\n", "ws://env:2", nullptr, "ws://flag:3", "ws://flag:3"},
      {"target = \"ws://file:1\"\n", "ws://env:2", nullptr, "  ", "ws://env:2"},
      {"target = \"bogus\"\n", nullptr, nullptr, std::nullopt, "ws://127.0.0.1:7070"},
      {"target = \"global\"\n", nullptr, nullptr, std::nullopt, "wss://global.quorvane.net"},
      {"target = \"global\"\nglobal_url = \" wss://cfg \"\n", nullptr, nullptr, std::nullopt,
       "wss://cfg"},
      {"target = \"global\"\nglobal_url = \"https://no\"\n", nullptr, nullptr, std::nullopt,
       "wss://global.quorvane.net"},
      {"target = \"global\"\nglobal_url = \"wss://cfg\"\n", nullptr, "wss://genv", std::nullopt,
       "wss://genv"},
      {nullptr, nullptr, nullptr, "local", "ws://127.0.0.1:7070"},
      {nullptr, nullptr, nullptr, " http://anything ", "http://anything"},
  };
  for (const auto& c : cases) {
    fs::remove(config());
    if (c.file) {
      ASSERT_TRUE(write_config_text_at(config(), c.file));
    }
    ScopedEnv u("QUORVANE_URL", c.url_env);
    ScopedEnv g("QUORVANE_GLOBAL_URL", c.global_env);
    EXPECT_EQ(resolve_coordinator(c.flag), c.want) << (c.file ? c.file : "<no file>");
  }
}

TEST(Origins, FromWebSocketUrls) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: none
  };
  for (const Case& c :
       {Case{"wss://h.example:8443/ws/x", "https://h.example:8443"},
        Case{" ws://127.0.0.1:7070 ", "http://127.0.0.1:7070"}, Case{"ws://", nullptr},
        Case{"ws:///path", nullptr}, Case{"http://h:1", nullptr}}) {
    auto r = http_origin(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out);
    } else {
      EXPECT_FALSE(r) << c.in;
    }
  }
  {
    ScopedEnv e("QUORVANE_COORDINATOR_HTTP", " https://policy.example// ");
    EXPECT_EQ(policy_origin("ws://h:1").value(), "https://policy.example");
  }
  {
    ScopedEnv e("QUORVANE_COORDINATOR_HTTP", "   ");
    EXPECT_EQ(policy_origin("ws://h:1").value(), "http://h:1");
  }
  EXPECT_EQ(app_attest_coordinator("wss://global.quorvane.net/").value(),
            "wss://global.quorvane.net");
  EXPECT_FALSE(app_attest_coordinator("wss://global.quorvane.net//"));
}

}  // namespace
}  // namespace quorvane::home

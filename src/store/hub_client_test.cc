#include "store/hub_client.h"

#include <gtest/gtest.h>

#include "store/test_support.h"

namespace quorvane::store {

void PrintTo(const HubError& e, std::ostream* os) { *os << e.message(); }

namespace {

using namespace std::chrono_literals;
using K = HubError::Kind;

HubError unexpected_answer(const char* what, uint16_t status) {
  return HubError{.kind = K::kUnexpected, .status = status, .what = what};
}

std::string model_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

constexpr size_t kModelSize = 100000;

// One nginx for the whole suite: a tiny model directory served with ranges,
// plus locations that redirect, refuse, rate-limit and answer oddly.
class Hub : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(testing::temp_dir("hub"));
    auto www = *dir_ / "www";
    testing::write_text(www / "org/model/resolve/main/model.safetensors", model_bytes(kModelSize));
    testing::write_text(www / "whole/resolve/main/f", model_bytes(100));
    std::string hub = R"(
    location /whole/ { max_ranges 0; }
    location = /star/resolve/main/f { add_header Content-Range "bytes 0-2/*" always; return 206 "abc"; }
    location = /other/resolve/main/f { add_header Content-Range "bytes 5-7/100" always; return 206 "abc"; }
    location = /len/resolve/main/f { add_header Content-Range "bytes 0-3/100" always; return 206 "abc"; }
    location = /deny/resolve/main/f { return 403; }
    location = /boom/resolve/main/f { return 500; }
    location = /teapot/resolve/main/f { return 418; }
    location = /rl/resolve/main/both { add_header ratelimit "limit=100, remaining=0; t=12" always; add_header retry-after 30 always; return 429; }
    location = /rl/resolve/main/retry { add_header retry-after " +30 " always; return 429; }
    location = /rl/resolve/main/none { return 429; }
    location = /r/rel { return 302 /org/model/resolve/main/model.safetensors; }
    location = /r/abs { return 307 http://127.0.0.1:{PORT0}/org/model/resolve/main/model.safetensors; }
    location = /r/cdn { return 302 //cdn/x; }
    location = /r/plain { add_header Location "x/y" always; return 302 ""; }
    location = /r/none { return 302 ""; }
    location = /c1 { return 302 /c2; }
    location = /c2 { return 301 /c3; }
    location = /c3 { return 303 /c4; }
    location = /c4 { return 307 /c5; }
    location = /c5 { return 308 /c6; }
    location = /c6 { return 302 /org/model/resolve/main/model.safetensors; }
    location = /auth { return 200 "[$http_authorization]"; }
    location = /to-self { return 302 /auth; }
    location = /to-other { return 302 http://127.0.0.1:{PORT1}/auth; }
)";
    std::string other = R"(
    location = /auth { return 200 "[$http_authorization]"; }
)";
    nginx_ = new testing::NginxServer(*dir_, {hub, other});
  }
  static void TearDownTestSuite() {
    delete nginx_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    if (!nginx_->found()) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh installs it)";
    ASSERT_TRUE(nginx_->ready()) << "nginx did not start; see " << *dir_ << "/error.log";
    hub_.endpoint = nginx_->origin();
    hub_.phases.setup = 2s;
    hub_.phases.read_stall = 2s;
  }

  std::expected<RangeBody, HubError> open(std::string_view repo, std::string_view path,
                                          uint64_t off, uint64_t len, uint64_t total) {
    return hub_.open_range(repo, "main", path, off, len, total);
  }
  std::string body_of(const std::string& url) {
    auto ex = hub_.get(url, 0, 100);
    EXPECT_TRUE(ex) << ex.error().message();
    if (!ex) return {};
    auto b = (*ex)->read_all(1000);
    return std::string(b->begin(), b->end());
  }

  static inline std::filesystem::path* dir_ = nullptr;
  static inline testing::NginxServer* nginx_ = nullptr;
  HubClient hub_;
};

TEST_F(Hub, RangeReadsDeliverExactlyTheRange) {
  auto body = open("org/model", "model.safetensors", 1000, 50000, kModelSize);
  ASSERT_TRUE(body) << body.error().message();
  std::vector<uint8_t> got(50000);
  int ticks = 0;
  std::vector<std::shared_ptr<std::atomic<bool>>> flags{std::make_shared<std::atomic<bool>>(false)};
  ASSERT_TRUE(body->read_into(std::span(got).first(20000), flags, [&] { ++ticks; }));
  EXPECT_EQ(body->remaining(), 30000u);
  ASSERT_TRUE(body->read_into(std::span(got).subspan(20000), flags, [&] { ++ticks; }));
  EXPECT_EQ(body->remaining(), 0u);
  EXPECT_GE(ticks, 2);
  auto want = model_bytes(kModelSize).substr(1000, 50000);
  EXPECT_EQ(std::string(got.begin(), got.end()), want);
  uint8_t one[1];
  EXPECT_EQ(body->read_into(one, {}, {}).error(), unexpected_answer("a read past the range", 206));
}

TEST_F(Hub, ReadPastTheRangeReadsNothing) {
  auto body = open("org/model", "model.safetensors", 0, 8, kModelSize);
  ASSERT_TRUE(body);
  uint8_t nine[9];
  EXPECT_EQ(body->read_into(nine, {}, {}).error(), unexpected_answer("a read past the range", 206));
  EXPECT_EQ(body->remaining(), 8u);
  uint8_t eight[8];
  ASSERT_TRUE(body->read_into(eight, {}, {}));
  EXPECT_EQ(std::string(eight, eight + 8), model_bytes(8));
}

TEST_F(Hub, AnswerTable) {
  struct Row {
    const char* repo;
    const char* path;
    uint64_t off, len, total;
    HubError want;
  };
  const Row rows[] = {
      {"org/model", "model.safetensors", 0, 10, kModelSize + 1,
       unexpected_answer("another range or total", 206)},
      {"whole", "f", 0, 10, 100, unexpected_answer("a whole file for a range", 200)},
      {"star", "f", 0, 3, 3, unexpected_answer("no content range", 206)},
      {"other", "f", 0, 3, 100, unexpected_answer("another range or total", 206)},
      {"len", "f", 0, 4, 100, unexpected_answer("another length", 206)},
      {"org/model", "missing.bin", 0, 4, 100, HubError{.kind = K::kNotFound}},
      {"deny", "f", 0, 4, 100, HubError{.kind = K::kDenied, .status = 403}},
      {"boom", "f", 0, 4, 100, HubError{.kind = K::kTransient, .what = "server"}},
      {"teapot", "f", 0, 4, 100, unexpected_answer("status", 418)},
      {"rl", "both", 0, 4, 100, HubError{.kind = K::kRateLimited, .retry_after = 12s}},
      {"rl", "retry", 0, 4, 100, HubError{.kind = K::kRateLimited, .retry_after = 30s}},
      {"rl", "none", 0, 4, 100, HubError{.kind = K::kRateLimited}},
  };
  for (const auto& r : rows) {
    auto got = open(r.repo, r.path, r.off, r.len, r.total);
    ASSERT_FALSE(got) << r.repo << "/" << r.path;
    EXPECT_EQ(got.error(), r.want) << r.repo << "/" << r.path;
  }
  EXPECT_EQ((HubError{.kind = K::kDenied, .status = 403}).message(), "hub: denied (403)");
  EXPECT_EQ(unexpected_answer("too many redirects", 0).message(),
            "hub: unexpected answer (too many redirects, status 0)");
}

TEST_F(Hub, RedirectsFollowedUnderTheRules) {
  const auto o = nginx_->origin();
  for (const char* path : {"/r/rel", "/r/abs", "/c2"}) {
    auto ex = hub_.get(o + path, 0, 3);
    ASSERT_TRUE(ex) << path << ": " << ex.error().message();
    EXPECT_EQ((*ex)->status(), 206) << path;
  }
  EXPECT_EQ(hub_.get(o + "/c1", 0, 3).error(), unexpected_answer("too many redirects", 0));
  EXPECT_EQ(hub_.get(o + "/r/cdn", 0, 3).error(),
            unexpected_answer("a redirect it cannot follow", 302));
  EXPECT_EQ(hub_.get(o + "/r/plain", 0, 3).error(),
            unexpected_answer("a redirect it cannot follow", 302));
  // nginx sends an empty Location here: present, but nothing it can follow.
  EXPECT_EQ(hub_.get(o + "/r/none", 0, 3).error(),
            unexpected_answer("a redirect it cannot follow", 302));
}

TEST(HubRedirect, LocationRules) {
  EXPECT_EQ(*follow_location("https://hub.example/a/b", 302, "/x/y"), "https://hub.example/x/y");
  EXPECT_EQ(*follow_location("https://hub.example", 302, "/x/y"), "https://hub.example/x/y");
  EXPECT_EQ(*follow_location("https://hub.example/a", 302, "https://cdn.example/z"),
            "https://cdn.example/z");
  EXPECT_EQ(follow_location("https://hub.example/a", 302, "http://cdn.example/z").error(),
            unexpected_answer("a redirect from https to http", 302));
  EXPECT_EQ(follow_location("https://hub.example/a", 302, "//cdn/x").error(),
            unexpected_answer("a redirect it cannot follow", 302));
  EXPECT_EQ(follow_location("https://hub.example/a", 301, "x/y").error(),
            unexpected_answer("a redirect it cannot follow", 301));
  EXPECT_EQ(follow_location("https://hub.example/a", 302, std::nullopt).error(),
            unexpected_answer("a redirect without a location", 302));
  EXPECT_EQ(follow_location("https://hub.example/a", 302, "/x\x01").error(),
            unexpected_answer("a redirect without a location", 302));
}

// The hub token goes to the endpoint's own origin only: a redirect to another
// origin gets no credential.
TEST_F(Hub, TokenStaysOnTheHubOrigin) {
  const auto o = nginx_->origin();
  EXPECT_EQ(body_of(o + "/auth"), "[]");
  hub_.token = "sekrit";
  EXPECT_EQ(body_of(o + "/auth"), "[Bearer sekrit]");
  EXPECT_EQ(body_of(o + "/to-self"), "[Bearer sekrit]");
  EXPECT_EQ(body_of(o + "/to-other"), "[]");
  EXPECT_EQ(body_of(nginx_->origin(1) + "/auth"), "[]");
}

TEST_F(Hub, ProbeOutcomes) {
  EXPECT_EQ(hub_.probe("org/model", "main", "model.safetensors"), HubProbe::kPresent);
  EXPECT_EQ(hub_.probe("org/model", "main", "nope"), HubProbe::kMissing);
  EXPECT_EQ(hub_.probe("deny", "main", "f"), HubProbe::kDenied);
  EXPECT_EQ(hub_.probe("boom", "main", "f"), HubProbe::kUnreachable);
  HubClient closed{.endpoint = "http://127.0.0.1:" + std::to_string(testing::free_port())};
  EXPECT_EQ(closed.probe("org/model", "main", "model.safetensors"), HubProbe::kUnreachable);
  EXPECT_EQ(closed.get(closed.file_url("a", "b", "c"), 0, 1).error(),
            (HubError{.kind = K::kRefused, .what = "connection"}));
}

TEST_F(Hub, DeadlineFloorRateAndCancel) {
  auto before = Clock::now();
  HubClient def{.endpoint = nginx_->origin()};
  auto body = def.open_range("org/model", "main", "model.safetensors", 0, 1 << 20, kModelSize);
  EXPECT_FALSE(body);  // the file is smaller than 1 MiB
  auto small = def.open_range("org/model", "main", "model.safetensors", 0, 1000, kModelSize);
  ASSERT_TRUE(small);
  auto after = Clock::now();
  // 300 s of answer slack plus 1000 bytes at 1 MiB/s.
  auto slack = std::chrono::duration<double>(1000.0 / 1048576.0);
  EXPECT_GE(small->deadline() - before, std::chrono::duration_cast<Clock::duration>(300s + slack));
  EXPECT_LE(small->deadline() - after, std::chrono::duration_cast<Clock::duration>(300s + slack));

  HubClient strict{.endpoint = nginx_->origin()};
  strict.phases.answer = 0s;
  strict.phases.floor_bytes_per_sec = UINT64_MAX;
  auto late = strict.open_range("org/model", "main", "model.safetensors", 0, 1000, kModelSize);
  ASSERT_TRUE(late);
  std::this_thread::sleep_for(2ms);
  std::vector<uint8_t> buf(1000);
  EXPECT_EQ(late->read_into(buf, {}, {}).error(),
            (HubError{.kind = K::kTransient, .what = "below the floor rate"}));
  EXPECT_EQ(late->remaining(), 1000u);

  auto c = open("org/model", "model.safetensors", 0, 1000, kModelSize);
  std::vector<std::shared_ptr<std::atomic<bool>>> flags{std::make_shared<std::atomic<bool>>(false),
                                                        std::make_shared<std::atomic<bool>>(true)};
  EXPECT_EQ(c->read_into(buf, flags, {}).error(), HubError{.kind = K::kCancelled});
}

TEST(HubBody, CutBodyIsTransient) {
  testing::ScriptedServer srv([](const testing::ScriptedServer::Request&, int fd) {
    testing::ScriptedServer::send_all(
        fd, "HTTP/1.1 206 P\r\nContent-Range: bytes 0-9/10\r\nContent-Length: 10\r\n\r\n0123");
  });
  HubClient hub{.endpoint = srv.base()};
  auto body = hub.open_range("a", "main", "f", 0, 10, 10);
  ASSERT_TRUE(body) << body.error().message();
  std::vector<uint8_t> buf(10);
  EXPECT_EQ(body->read_into(buf, {}, {}).error(),
            (HubError{.kind = K::kTransient, .what = "body cut"}));
}

TEST(HubEndpoint, FromEnvironment) {
  ::setenv("HF_ENDPOINT", "  https://mirror.example/  ", 1);
  EXPECT_EQ(endpoint_from_env(), "https://mirror.example");
  ::setenv("HF_ENDPOINT", "/", 1);
  EXPECT_EQ(endpoint_from_env(), kDefaultHubEndpoint);
  ::setenv("HF_ENDPOINT", "   ", 1);
  EXPECT_EQ(endpoint_from_env(), kDefaultHubEndpoint);
  ::setenv("HF_ENDPOINT", "https://x.example/\xff", 1);
  EXPECT_EQ(endpoint_from_env(), kDefaultHubEndpoint);
  ::unsetenv("HF_ENDPOINT");
  EXPECT_EQ(endpoint_from_env(), kDefaultHubEndpoint);
}

}  // namespace
}  // namespace quorvane::store

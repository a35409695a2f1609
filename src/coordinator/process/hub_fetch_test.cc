#include "coordinator/process/hub_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "coordinator/supervise/log_capture.h"
#include "home/test_env.h"

namespace quorvane::coordinator {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using home::testing::TempDir;

// A model hub in miniature on loopback: answers GETs from a table of paths
// (status, extra header lines, body), one request per connection.
class FixtureHub {
 public:
  struct Answer {
    int status = 200;
    std::string headers;
    std::string body;
  };
  FixtureHub() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FixtureHub() {
    stop_ = true;
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string endpoint() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  void set(std::string path, Answer a) { routes_[std::move(path)] = std::move(a); }
  std::vector<std::string> requested() const {
    std::lock_guard lock(mu_);
    return requested_;
  }

 private:
  void serve() {
    while (!stop_) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      asio::streambuf buf;
      asio::read_until(s, buf, "\r\n\r\n", ec);
      if (ec) continue;
      std::istream in(&buf);
      std::string method, path;
      in >> method >> path;
      {
        std::lock_guard lock(mu_);
        requested_.push_back(path);
      }
      auto it = routes_.find(path);
      Answer a = it == routes_.end() ? Answer{404, "", "not found"} : it->second;
      std::string reply = "HTTP/1.1 " + std::to_string(a.status) +
                          " X\r\nContent-Length: " + std::to_string(a.body.size()) +
                          "\r\nConnection: close\r\n" + a.headers + "\r\n" + a.body;
      asio::write(s, asio::buffer(reply), ec);
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::map<std::string, Answer> routes_;
  mutable std::mutex mu_;
  std::vector<std::string> requested_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

constexpr std::string_view kCommit = "0123456789abcdef0123456789abcdef01234567";

std::string listing(std::initializer_list<std::string_view> files) {
  std::string s = "{\"id\":\"org/tiny\",\"sha\":\"" + std::string(kCommit) + "\",\"siblings\":[";
  bool first = true;
  for (auto f : files) {
    if (!first) s += ",";
    first = false;
    s += "{\"rfilename\":\"" + std::string(f) + "\"}";
  }
  return s + "]}";
}

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(HubFetch, FetchesEveryListedFileAndReportsEach) {
  FixtureHub hub;
  std::string resolve = "/org/tiny/resolve/" + std::string(kCommit) + "/";
  hub.set("/api/models/org/tiny/revision/main",
          {200, "", listing({"config.json", "tokenizer.json", "weights/model.safetensors"})});
  hub.set(resolve + "config.json", {200, "", "{\"model_type\":\"llama\"}"});
  hub.set(resolve + "tokenizer.json", {302, "Location: /cdn/tok\r\n", ""});
  hub.set("/cdn/tok", {200, "", "{\"model\":{}}"});
  hub.set(resolve + "weights/model.safetensors", {200, "", std::string(3000, 'w')});
  TempDir dir;
  std::vector<FileFetched> fetched;
  auto commit =
      fetch_from_hub(hub.endpoint(), {"org/tiny", "main"}, dir.path(), [&](const FetchEvent& e) {
        if (auto* f = std::get_if<FileFetched>(&e)) fetched.push_back(*f);
      });
  ASSERT_TRUE(commit.has_value()) << commit.error().message();
  EXPECT_EQ(*commit, kCommit);
  ASSERT_EQ(fetched.size(), 3u);
  EXPECT_EQ(fetched[2].file, "weights/model.safetensors");
  EXPECT_EQ(fetched[2].bytes, 3000u);
  EXPECT_EQ(read(dir.path() / "tokenizer.json"), "{\"model\":{}}");
  EXPECT_EQ(read(dir.path() / "weights/model.safetensors"), std::string(3000, 'w'));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json.part"));
}

TEST(HubFetch, RefusesANameThatLeavesTheDirectoryBeforeFetchingAnything) {
  FixtureHub hub;
  hub.set("/api/models/org/tiny/revision/main",
          {200, "", listing({"config.json", "../../outside.txt"})});
  TempDir dir;
  auto r = fetch_from_hub(hub.endpoint(), {"org/tiny", "main"}, dir.path() / "m",
                          [](const FetchEvent&) {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("\"../../outside.txt\", which would leave the model "
                                     "directory"),
            std::string::npos)
      << r.error().message();
  EXPECT_EQ(hub.requested().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "m"));
}

TEST(HubFetch, MissingFileAndMissingRepoAreNamed) {
  FixtureHub hub;
  hub.set("/api/models/org/tiny/revision/main", {200, "", listing({"config.json"})});
  TempDir dir;
  auto r =
      fetch_from_hub(hub.endpoint(), {"org/tiny", "main"}, dir.path(), [](const FetchEvent&) {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"fetch config.json", "hub: not found"}));
  auto gone =
      fetch_from_hub(hub.endpoint(), {"org/gone", "v1"}, dir.path(), [](const FetchEvent&) {});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "list org/gone@v1");
}

TEST(HubFetch, SafeNames) {
  for (std::string_view ok : {"a", "a/b.json", "x..y", ".gitattributes"}) {
    EXPECT_TRUE(safe_repo_file_name(ok)) << ok;
  }
  for (std::string_view bad : {"", "/etc/passwd", "a/../b", "..", "./a", "a//b", "a\\b", "a/"}) {
    EXPECT_FALSE(safe_repo_file_name(bad)) << bad;
  }
}

// The provisioning path end to end over the fixture hub: one fetched-file
// line per file, then the summary.
struct HubThenManifest : ServingProvisioner {
  std::string endpoint;
  std::expected<Provisioned, StartError> provision(
      const std::string& dir, const std::optional<HubOrigin>& origin,
      const std::function<void(const FetchEvent&)>& progress) override {
    Provisioned p;
    if (origin) {
      auto commit = fetch_from_hub(endpoint, *origin, dir, progress);
      if (!commit) return std::unexpected(std::move(commit.error()));
      p.commit = *commit;
    }
    p.vision = std::string("no vision tower");
    return p;
  }
  std::expected<TemplateSource, StartError> check_serving_template(const std::string&) override {
    return TemplateSource::kConfig;
  }
};

}  // namespace
}  // namespace quorvane::coordinator

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace quorvane::coordinator {
namespace {

TEST(HubFetch, ProvisioningFromTheHubLogsEachFileBeforeTheSummary) {
  FixtureHub hub;
  std::string resolve = "/org/tiny/resolve/" + std::string(kCommit) + "/";
  hub.set("/api/models/org/tiny/revision/main", {200, "", listing({"config.json", "a.bin"})});
  hub.set(resolve + "config.json", {200, "", "{}"});
  hub.set(resolve + "a.bin", {200, "", "abc"});
  TempDir dir;
  HubThenManifest provisioner;
  provisioner.endpoint = hub.endpoint();
  testing::LogCapture logs;
  asio::io_context io;
  asio::thread_pool blocking(1);
  std::ostringstream out;
  auto fut = asio::co_spawn(io,
                            provision_serving_model(dir.path().string(), "org/tiny", provisioner,
                                                    blocking.get_executor(), out),
                            asio::use_future);
  io.run();
  auto r = fut.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(logs.count("serving model file fetched"), 2u);
  EXPECT_EQ(logs.count("serving model file fetched file=a.bin bytes=3"), 1u);
  EXPECT_NE(out.str().find(" no_vision=no vision tower "), std::string::npos) << out.str();
  EXPECT_NE(out.str().find(" pinned=true template=config secs="), std::string::npos);
}

}  // namespace
}  // namespace quorvane::coordinator

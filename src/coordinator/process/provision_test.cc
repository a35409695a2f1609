#include "coordinator/process/provision.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "coordinator/supervise/log_capture.h"

namespace quorvane::coordinator {
namespace {

namespace asio = boost::asio;

// A provisioner that reports two fetched files for an origin and returns a
// fixed summary, or fails where told to.
struct FakeProvisioner : ServingProvisioner {
  enum class Fail { kNone, kProvision, kTemplate, kThrow } fail = Fail::kNone;
  std::optional<HubOrigin> seen_origin;
  std::string seen_dir;
  std::thread::id ran_on;
  bool with_vision = false;

  std::expected<Provisioned, StartError> provision(
      const std::string& dir, const std::optional<HubOrigin>& origin,
      const std::function<void(const FetchEvent&)>& progress) override {
    ran_on = std::this_thread::get_id();
    seen_dir = dir;
    seen_origin = origin;
    if (fail == Fail::kThrow) throw std::runtime_error("secret payload");
    if (fail == Fail::kProvision) return std::unexpected(StartError("hub: not found"));
    if (origin) {
      progress(FetchStarted{origin->repo});
      progress(FileFetched{"config.json", 120});
      progress(FileFetched{"model.safetensors", 4096});
    }
    Provisioned p;
    p.blocks = 4;
    p.chunks = 6;
    p.served_bytes = 4096;
    p.excluded_tensors = 1;
    if (with_vision) {
      p.vision = VisionCounts{2, 512};
    } else {
      p.vision = std::string("text-only architecture");
    }
    p.root.fill(0xab);
    if (origin) p.commit = "0123abcd";
    return p;
  }
  std::expected<TemplateSource, StartError> check_serving_template(const std::string&) override {
    if (fail == Fail::kTemplate) {
      return std::unexpected(StartError("the chat template does not render"));
    }
    return TemplateSource::kFile;
  }
};

struct Provision : ::testing::Test {
  asio::io_context io;
  asio::thread_pool blocking{1};
  FakeProvisioner fake;
  std::ostringstream out;

  std::expected<void, StartError> run(std::optional<std::string> dir,
                                      std::optional<std::string> repo) {
    auto fut = asio::co_spawn(io,
                              provision_serving_model(std::move(dir), std::move(repo), fake,
                                                      blocking.get_executor(), out),
                              asio::use_future);
    io.run();
    io.restart();
    return fut.get();
  }
};

TEST_F(Provision, LocalDirectoryPrintsOneSummaryLine) {
  auto r = run("/models/m", std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(fake.seen_origin.has_value());
  EXPECT_NE(fake.ran_on, std::this_thread::get_id());  // on the blocking pool
  std::string line = out.str();
  std::string expect_prefix =
      "serving source provisioned blocks=4 chunks=6 served_bytes=4096 excluded_tensors=1 "
      "vision_chunks=0 vision_bytes=0 no_vision=text-only architecture root=" +
      std::string(64, 'a').replace(0, 64,
                                   [] {
                                     std::string s;
                                     for (int i = 0; i < 32; ++i) s += "ab";
                                     return s;
                                   }()) +
      " pinned=false template=file secs=";
  EXPECT_EQ(line.rfind(expect_prefix, 0), 0u) << line;
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

TEST_F(Provision, RepoFetchLogsEveryFileBeforeTheSummary) {
  testing::LogCapture logs;
  fake.with_vision = true;
  auto r = run("/models/m", "org/model@v2");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(fake.seen_origin.has_value());
  EXPECT_EQ(fake.seen_origin->repo, "org/model");
  EXPECT_EQ(fake.seen_origin->revision, "v2");
  EXPECT_EQ(logs.count("serving model file fetched"), 2u);
  EXPECT_EQ(logs.count("serving model file fetched file=model.safetensors bytes=4096"), 1u);
  EXPECT_NE(out.str().find(" vision_chunks=2 vision_bytes=512 root="), std::string::npos);
  EXPECT_NE(out.str().find(" pinned=true template=file secs="), std::string::npos);
}

TEST_F(Provision, Refusals) {
  struct Case {
    std::optional<std::string> dir;
    std::optional<std::string> repo;
    FakeProvisioner::Fail fail;
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {std::nullopt,
       std::nullopt,
       FakeProvisioner::Fail::kNone,
       {"--provision-serving-model needs --serving-model-dir"}},
      {"/m",
       std::nullopt,
       FakeProvisioner::Fail::kProvision,
       {"provision the serving model", "hub: not found"}},
      {"/m", std::nullopt, FakeProvisioner::Fail::kTemplate, {"the chat template does not render"}},
      {"/m", std::nullopt, FakeProvisioner::Fail::kThrow, {"the provisioning task panicked"}},
  };
  for (const Case& c : cases) {
    fake.fail = c.fail;
    out.str("");
    auto r = run(c.dir, c.repo);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain(), c.chain);
    EXPECT_TRUE(out.str().empty());
  }
  // An unparsable repository is refused with the parser's message, before any work.
  fake.seen_dir.clear();
  auto bad = run("/m", "not a repo");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(fake.seen_dir.empty());
}

TEST_F(Provision, JobThatNeverRunsIsCancelled) {
  // The pool is stopped, then destroyed with the job still queued.
  std::optional<asio::thread_pool> stopped(std::in_place, 1);
  stopped->stop();
  stopped->join();
  auto fut = asio::co_spawn(
      io, provision_serving_model("/m", std::nullopt, fake, stopped->get_executor(), out),
      asio::use_future);
  io.poll();
  stopped.reset();
  io.run();
  auto r = fut.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "the provisioning task was cancelled");
  EXPECT_TRUE(fake.seen_dir.empty());
}

}  // namespace
}  // namespace quorvane::coordinator

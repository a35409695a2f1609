#include "coordinator/process/detached_tasks.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <variant>

#include "base/panic.h"
#include "coordinator/supervise/log_capture.h"

namespace quorvane::coordinator {
namespace {

namespace asio = boost::asio;
using testing::LogCapture;

struct Err {
  std::variant<std::string, TaskPanicked, TaskCancelled, NameRefused, AdapterSourceRefused> v;
  explicit Err(std::string s) : v(std::move(s)) {}
  explicit Err(TaskPanicked p) : v(p) {}
  explicit Err(TaskCancelled c) : v(c) {}
  explicit Err(NameRefused n) : v(n) {}
  explicit Err(AdapterSourceRefused a) : v(a) {}
};

// A gate a coroutine waits at until the test opens it.
struct Gate {
  explicit Gate(asio::io_context& io)
      : timer(std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max())) {}
  asio::awaitable<void> wait() {
    auto t = timer;
    if (!open_) co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  void open() {
    open_ = true;
    timer->cancel();
  }
  std::shared_ptr<asio::steady_timer> timer;
  bool open_ = false;
};

struct Tasks : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<PanicCounters> counters = std::make_shared<PanicCounters>();

  template <class T>
  std::optional<std::expected<T, Err>> run(asio::awaitable<std::expected<T, Err>> task) {
    std::optional<std::expected<T, Err>> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, std::expected<T, Err> r) {
      if (!e) out.emplace(std::move(r));
    });
    io.restart();
    io.run();
    return out;
  }
  uint64_t count(std::string_view name) {
    for (auto& [n, c] : counters->snapshot()) {
      if (n == name) return c;
    }
    return 0;
  }
};

// ---- deploy ----------------------------------------------------------------

struct DeployScript {
  bool hold = false;
  bool fault = false;
  bool refuse = false;
  size_t frames = 2;
  std::vector<DeploymentId> dropped;
};

std::function<asio::awaitable<std::expected<int, Err>>(HeldDeployment&)> deploy_work(
    DeployScript& s) {
  return [&s](HeldDeployment& held) -> asio::awaitable<std::expected<int, Err>> {
    if (s.hold) held.set(DeploymentId{1, 2, 3});
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (s.fault) throw Panic("placement out of step");
    if (s.refuse) co_return std::unexpected(Err(std::string("unknown model")));
    co_return 11;
  };
}

std::function<asio::awaitable<size_t>(DeploymentId)> drop(DeployScript& s) {
  return [&s](DeploymentId id) -> asio::awaitable<size_t> {
    s.dropped.push_back(id);
    co_return s.frames;
  };
}

TEST_F(Tasks, DeployFaultWithHeldAssignmentsDropsThemUnsent) {
  LogCapture logs;
  DeployScript s{.hold = true, .fault = true};
  auto r = run(deploy_model<int, Err>(counters, "qwen3-8b", deploy_work(s), drop(s)));
  ASSERT_TRUE(r && !r->has_value());
  ASSERT_TRUE(std::holds_alternative<TaskPanicked>(r->error().v));
  EXPECT_EQ(std::get<TaskPanicked>(r->error().v).kind, "deploy");
  ASSERT_EQ(s.dropped.size(), 1u);
  EXPECT_EQ(s.dropped[0], (DeploymentId{1, 2, 3}));
  EXPECT_EQ(logs.count("deploy panicked — dropped the assignments it held, unsent deployment="
                       "01020300000000000000000000000000 frames=2"),
            1u);
  EXPECT_EQ(logs.count("subject=qwen3-8b panic_count=1"), 1u);
  EXPECT_EQ(count("deploy"), 1u);
}

TEST_F(Tasks, DeployFaultWithoutHeldAssignmentsOrFramesLogsNoDrop) {
  LogCapture logs;
  DeployScript bare{.fault = true};
  auto r = run(deploy_model<int, Err>(counters, "m", deploy_work(bare), drop(bare)));
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_TRUE(bare.dropped.empty());
  DeployScript empty{.hold = true, .fault = true, .frames = 0};
  run(deploy_model<int, Err>(counters, "m", deploy_work(empty), drop(empty)));
  EXPECT_EQ(empty.dropped.size(), 1u);
  EXPECT_EQ(logs.count("deploy panicked"), 0u);
  EXPECT_EQ(count("deploy"), 2u);
}

TEST_F(Tasks, DeployFailureLogsByWhetherTheCallerStillWaits) {
  LogCapture logs;
  DeployScript s{.refuse = true};
  auto r = run(deploy_model<int, Err>(counters, "m", deploy_work(s), drop(s)));
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(std::get<std::string>(r->error().v), "unknown model");
  EXPECT_EQ(logs.find("deploy failed — its caller gets the reason model=m").level,
            spdlog::level::debug);

  // The caller stops waiting before the deployment ends.
  Gate gate(io);
  auto slow = [&](HeldDeployment&) -> asio::awaitable<std::expected<int, Err>> {
    co_await gate.wait();
    co_return std::unexpected(Err(std::string("no capacity")));
  };
  asio::cancellation_signal leave;
  asio::co_spawn(io, deploy_model<int, Err>(counters, "m2", slow, drop(s)),
                 asio::bind_cancellation_slot(leave.slot(),
                                              [](std::exception_ptr, std::expected<int, Err>) {}));
  io.restart();
  io.poll();
  leave.emit(asio::cancellation_type::terminal);
  io.poll();
  gate.open();
  io.run();
  EXPECT_EQ(logs.find("deploy failed after its caller left model=m2").level, spdlog::level::warn);
  EXPECT_EQ(logs.count("deploy failed — its caller gets the reason model=m2"), 0u);
  EXPECT_TRUE(counters->snapshot().empty());
}

// ---- revoke, register, adapter deploy -------------------------------------

TEST_F(Tasks, RevokePassesOnlyWhatTheRequestNames) {
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> seen;
  auto revoke = [&](const std::string* a, const std::string* n) -> asio::awaitable<RevokeCounts> {
    seen.emplace_back(a ? std::optional(*a) : std::nullopt, n ? std::optional(*n) : std::nullopt);
    co_return RevokeCounts{a ? 1u : 0u, n ? 1u : 0u};
  };
  auto a = run(revoke_and_evict<Err>(counters, "acct", "alice", std::nullopt, revoke));
  auto n = run(revoke_and_evict<Err>(counters, "node", std::nullopt, "node-9", revoke));
  ASSERT_TRUE(a && a->has_value() && n && n->has_value());
  EXPECT_EQ(**a, (RevokeCounts{1, 0}));
  EXPECT_EQ(**n, (RevokeCounts{0, 1}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "alice");
  EXPECT_FALSE(seen[0].second);
  EXPECT_FALSE(seen[1].first);
  EXPECT_EQ(seen[1].second, "node-9");
}

TEST_F(Tasks, RevokeFaultIsCountedAndTheCallerGetsTaskPanicked) {
  auto revoke = [](const std::string*, const std::string*) -> asio::awaitable<RevokeCounts> {
    throw Panic("deny-list out of step");
    co_return RevokeCounts{};
  };
  auto r = run(revoke_and_evict<Err>(counters, "node-1", std::nullopt, "node-1", revoke));
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(std::get<TaskPanicked>(r->error().v).kind, "revoke");
  EXPECT_EQ(count("revoke"), 1u);
}

TEST_F(Tasks, RegisterAndAdapterDeployNameTheirTasks) {
  LogCapture logs;
  auto faulty = []() -> asio::awaitable<std::expected<int, Err>> {
    throw Panic("lane table out of step");
    co_return 0;
  };
  auto reg = run(register_detached<int, Err>(counters, 7, faulty()));
  ASSERT_TRUE(reg && !reg->has_value());
  EXPECT_EQ(std::get<TaskPanicked>(reg->error().v).kind, "adapter_register");
  EXPECT_EQ(logs.count("task=adapter_register subject=adapter 7 panic_count=1"), 1u);
  auto dep = run(deploy_adapter_within<int, Err>(counters, faulty()));
  ASSERT_TRUE(dep && !dep->has_value());
  EXPECT_EQ(std::get<TaskPanicked>(dep->error().v).kind, "adapter_deploy");
  EXPECT_EQ(logs.count("task=adapter_deploy subject=adapter panic_count=1"), 1u);
  auto ok = []() -> asio::awaitable<std::expected<int, Err>> { co_return 3; };
  auto fine = run(register_detached<int, Err>(counters, 8, ok()));
  ASSERT_TRUE(fine && fine->has_value());
  EXPECT_EQ(**fine, 3);
}

TEST_F(Tasks, RegistrationOutlivesACallerThatLeaves) {
  Gate gate(io);
  bool registered = false;
  auto work = [&]() -> asio::awaitable<std::expected<int, Err>> {
    co_await gate.wait();
    registered = true;
    co_return 1;
  };
  asio::cancellation_signal leave;
  asio::co_spawn(io, register_detached<int, Err>(counters, 7, work()),
                 asio::bind_cancellation_slot(leave.slot(),
                                              [](std::exception_ptr, std::expected<int, Err>) {}));
  io.poll();
  leave.emit(asio::cancellation_type::terminal);
  io.poll();
  gate.open();
  io.run();
  EXPECT_TRUE(registered);
}

// ---- publication -----------------------------------------------------------

struct Req {
  std::string base_model;
  std::string source;
  std::string name;
};

constexpr std::string_view kJob = "0d4c1f0e-8f61-4a8e-9a57-5d2b6f3c9e01";

struct FakePublish : PublishHost<Req, std::string, Err> {
  explicit FakePublish(asio::io_context& io) : io(io) {}
  asio::io_context& io;
  std::vector<std::string> calls;
  std::map<std::string, std::shared_ptr<Gate>> gates;  // by public name + base model
  std::function<std::expected<std::string, Err>(const Req&)> outcome = [](const Req& r) {
    return std::expected<std::string, Err>(r.base_model + "/" + r.name);
  };
  bool fault = false;
  int armed = 0;
  PublishRefusalReport report;

  asio::awaitable<std::expected<void, Err>> names_readable(uint64_t now) override {
    calls.push_back("names");
    EXPECT_GT(now, 0u);
    co_return std::expected<void, Err>();
  }
  asio::awaitable<std::expected<std::string, Err>> target_model(const std::string& b) override {
    calls.push_back("target " + b);
    co_return b;
  }
  asio::awaitable<std::expected<std::string, Err>> publish_gated(
      const Req& req, const protocol::JobId& job, std::chrono::seconds allowance) override {
    EXPECT_EQ(job.to_string(), kJob);
    EXPECT_EQ(allowance, std::chrono::seconds(900));
    calls.push_back("start " + req.base_model + "/" + req.name);
    if (auto g = gates[req.base_model + "/" + req.name]) co_await g->wait();
    if (fault) throw Panic("copy out of step");
    calls.push_back("end " + req.base_model + "/" + req.name);
    co_return outcome(req);
  }
  PublishRefusalReport classify(const Err&) override { return report; }
  void arm_lora_assets() override { ++armed; }
};

Req req(std::string base, std::string name) {
  return Req{std::move(base), "vyre://" + std::string(kJob) + "/adapters/best", std::move(name)};
}

TEST(PublishNames, RulesInOrder) {
  const std::pair<std::string, std::optional<uint8_t>> cases[] = {
      {"my-lora.v2", std::nullopt},
      {"", 0},
      {std::string(65, 'a'), 0},
      {std::string(64, 'a'), std::nullopt},
      {"My-lora", 1},
      {"a b", 1},
      {"-lora", 2},
      {"_x", 2},
      {"123", 3},
      {"1a", std::nullopt},
  };
  for (const auto& [name, rule] : cases) EXPECT_EQ(check_public_name(name), rule) << name;
}

TEST(PublishNames, AdapterUri) {
  std::string job(kJob);
  auto ok = parse_adapter_uri("vyre://" + job + "/adapters/best");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->job.to_string(), job);
  EXPECT_EQ(ok->save, "best");
  for (const std::string& bad : std::vector<std::string>{
           "vyre://" + job + "/adapters/__resume__", "vyre://" + job + "/adapters/",
           "vyre://not-a-uuid/adapters/best", "s3://" + job + "/adapters/best",
           "vyre://" + job + "/weights/best", "vyre://" + job + "/adapters/a/b"}) {
    auto r = parse_adapter_uri(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().display(),
              "a source is a LoRA save's handle: vyre://<job>/adapters/<name>");
  }
}

TEST_F(Tasks, PublishRefusesABadNameOrSourceBeforeAnyLookup) {
  auto host = std::make_shared<FakePublish>(io);
  auto r = run(publish_adapter_within<Req, std::string, Err>(
      counters, host, req("qwen3-8b", std::string(65, 'a')), std::chrono::seconds(900)));
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(std::get<NameRefused>(r->error().v).rule, 0);
  Req bad_source = req("qwen3-8b", "my-lora");
  bad_source.source = "vyre://x/adapters/y";
  r = run(publish_adapter_within<Req, std::string, Err>(counters, host, bad_source,
                                                        std::chrono::seconds(900)));
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_TRUE(std::holds_alternative<AdapterSourceRefused>(r->error().v));
  EXPECT_TRUE(host->calls.empty());
  EXPECT_FALSE(host->locks().contains({"qwen3-8b", std::string(65, 'a')}));
  EXPECT_EQ(host->armed, 0);
}

TEST_F(Tasks, SamePairPublishesOneAtATimeAndOtherPairsInParallel) {
  auto host = std::make_shared<FakePublish>(io);
  auto first = std::make_shared<Gate>(io);
  auto other = std::make_shared<Gate>(io);
  host->gates["m/x"] = first;
  host->gates["n/x"] = other;
  std::vector<std::optional<std::expected<std::string, Err>>> results(3);
  for (int i = 0; i < 3; ++i) {
    Req r = i == 2 ? req("n", "x") : req("m", "x");
    asio::co_spawn(
        io,
        publish_adapter_within<Req, std::string, Err>(counters, host, r, std::chrono::seconds(900)),
        [&results, i](std::exception_ptr, std::expected<std::string, Err> out) {
          results[i].emplace(std::move(out));
        });
  }
  io.poll();
  auto starts = [&](std::string_view what) {
    return std::count(host->calls.begin(), host->calls.end(), std::string(what));
  };
  EXPECT_EQ(starts("start m/x"), 1);  // the second m/x waits for the pair's lock
  EXPECT_EQ(starts("start n/x"), 1);  // another base model runs at once
  host->gates.erase("m/x");
  first->open();
  io.poll();
  EXPECT_EQ(starts("end m/x"), 2);
  other->open();
  io.restart();
  io.run();
  for (auto& r : results) ASSERT_TRUE(r && r->has_value());
  // The second m/x started only after the first had resolved.
  auto first_end = std::find(host->calls.begin(), host->calls.end(), "end m/x");
  auto second_start = std::find(first_end, host->calls.end(), "start m/x");
  EXPECT_NE(second_start, host->calls.end());
  EXPECT_FALSE(host->locks().contains({"m", "x"}));
  EXPECT_FALSE(host->locks().contains({"n", "x"}));
  EXPECT_EQ(host->armed, 3);
}

TEST_F(Tasks, PublishRefusalIsReportedByItsKind) {
  auto host = std::make_shared<FakePublish>(io);
  host->outcome = [](const Req&) {
    return std::expected<std::string, Err>(std::unexpected(Err(std::string("copy failed"))));
  };
  host->report = PublishRefusalReport{"copy_failed", std::pair<uint32_t, std::string>{2, "io"}};
  {
    LogCapture logs;
    auto r = run(publish_adapter_within<Req, std::string, Err>(counters, host, req("m", "x"),
                                                               std::chrono::seconds(900)));
    ASSERT_TRUE(r && !r->has_value());
    auto line = logs.find("adapter publish refused");
    EXPECT_EQ(line.level, spdlog::level::warn);
    EXPECT_EQ(line.text, "adapter publish refused job=" + std::string(kJob) +
                             " refusal=copy_failed stage=2 error_kind=io");
  }
  host->report = PublishRefusalReport{"name_taken", std::nullopt};
  LogCapture logs;
  run(publish_adapter_within<Req, std::string, Err>(counters, host, req("m", "x"),
                                                    std::chrono::seconds(900)));
  auto line = logs.find("adapter publish refused");
  EXPECT_EQ(line.level, spdlog::level::info);
  EXPECT_EQ(line.text, "adapter publish refused job=" + std::string(kJob) + " refusal=name_taken");
  EXPECT_EQ(host->armed, 0);
}

TEST_F(Tasks, PublishFaultReleasesThePairLockAndTheNextPublicationRemovesTheEntry) {
  auto host = std::make_shared<FakePublish>(io);
  host->fault = true;
  auto r = run(publish_adapter_within<Req, std::string, Err>(counters, host, req("m", "x"),
                                                             std::chrono::seconds(900)));
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(std::get<TaskPanicked>(r->error().v).kind, "adapter_publish");
  EXPECT_EQ(count("adapter_publish"), 1u);
  EXPECT_TRUE(host->locks().contains({"m", "x"}));
  host->fault = false;
  auto again = run(publish_adapter_within<Req, std::string, Err>(counters, host, req("m", "x"),
                                                                 std::chrono::seconds(900)));
  ASSERT_TRUE(again && again->has_value());
  EXPECT_FALSE(host->locks().contains({"m", "x"}));
}

}  // namespace
}  // namespace quorvane::coordinator

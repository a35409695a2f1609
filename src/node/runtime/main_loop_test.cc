#include "node/runtime/main_loop.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <deque>

#include "node/runtime/test_log.h"
#include "node/transport/test_support.h"
#include "transport/ws_link.h"

namespace quorvane::node {
namespace {

namespace asio = boost::asio;
namespace ar = protocol::admission_refusal;
using tcp = asio::ip::tcp;
using testing::drive;
using testing::RuntimeLogCapture;
using namespace std::chrono_literals;
using Result = std::expected<void, NodeError>;
using std::chrono::seconds;

asio::awaitable<void> until_cancelled() {
  WakeSignal never;
  for (;;) {
    co_await never.wait(never.arm());
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

// A coordinator on loopback that accepts any number of WebSocket links and
// reads whatever the node sends.
class LocalCoordinator {
 public:
  explicit LocalCoordinator(asio::io_context& ioc, uint16_t port = 0)
      : acceptor_(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
    asio::co_spawn(
        ioc,
        [this]() -> asio::awaitable<void> {
          for (;;) {
            auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            auto r = co_await transport::accept_within(std::move(sock), 5s);
            if (!r) continue;
            ++accepted;
            auto link = *r;
            links_.push_back(link);
            asio::co_spawn(
                link->executor(),
                [link]() -> asio::awaitable<void> {
                  while (co_await link->read_next()) {
                  }
                },
                asio::detached);
          }
        },
        asio::detached);
  }
  ~LocalCoordinator() { close(); }
  void close() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/node";
  }
  int accepted = 0;

 private:
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<transport::WsLink>> links_;
};

// A session that plays a script: each run takes the next step's outcome.
// When the script is over it fires `done` and waits to be dropped.
class ScriptSession final : public NodeSession {
 public:
  std::deque<Result> steps;
  std::shared_ptr<OnceSignal> done = std::make_shared<OnceSignal>();
  int runs = 0;
  asio::awaitable<Result> run(SessionContext& ctx) override {
    ++runs;
    EXPECT_FALSE(ctx.transport.link_down());
    if (steps.empty()) {
      done->fire();
      co_await until_cancelled();
      co_return Result{};
    }
    Result r = std::move(steps.front());
    steps.pop_front();
    co_return r;
  }
};

// The manual clock, firing `reached` once `n` sleeps were asked for.
class CountingClock final : public RuntimeClock {
 public:
  explicit CountingClock(size_t n, bool auto_advance = true) : inner_(auto_advance), n_(n) {}
  asio::awaitable<void> sleep(Duration d) override {
    if (on_sleep) on_sleep(inner_.sleeps().size() + 1);
    if (inner_.sleeps().size() + 1 >= n_) reached->fire();
    co_await inner_.sleep(d);
  }
  Duration now_wall() const override { return inner_.now_wall(); }
  Duration now_monotonic() const override { return inner_.now_monotonic(); }
  std::vector<seconds> sleeps() const {
    std::vector<seconds> out;
    for (auto d : inner_.sleeps()) out.push_back(std::chrono::duration_cast<seconds>(d));
    return out;
  }
  size_t sleeping() const { return inner_.sleeping(); }
  std::shared_ptr<OnceSignal> reached = std::make_shared<OnceSignal>();
  // Called with the number of the sleep about to start.
  std::function<void(size_t)> on_sleep;

 private:
  ManualRuntimeClock inner_;
  size_t n_;
};

NodeError wrapped(NodeError::Cause c) {
  return NodeError(std::move(c)).context("serving a tenure").context("node session");
}

class MainLoop : public ::testing::Test {
 protected:
  asio::io_context ioc;
  LocalCoordinator coord{ioc};
  std::shared_ptr<ScriptSession> session = std::make_shared<ScriptSession>();
  std::shared_ptr<OnceSignal> never_shutdown = std::make_shared<OnceSignal>();
  RuntimeLogCapture log;

  NodeConfig config() {
    NodeConfig c;
    c.coordinator_url = coord.url();
    c.chip = "test chip";
    c.free_mem_bytes = 1 << 30;
    return c;
  }
  NodeRuntime runtime(std::shared_ptr<RuntimeClock> clock, std::shared_ptr<OnceSignal> stop) {
    NodeRuntime rt;
    rt.session = session;
    rt.clock = std::move(clock);
    rt.hooks.shutdown_signal = [s = never_shutdown] { return s->wait(); };
    if (stop) rt.hooks.stop = [stop] { return stop->wait(); };
    return rt;
  }
  std::optional<Result> run(NodeConfig c, NodeRuntime rt, std::chrono::milliseconds limit = 10s) {
    std::optional<Result> out;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          out = co_await run_stage_loop_powered(std::move(c), std::move(rt));
        },
        asio::detached);
    drive(
        ioc, [&] { return out.has_value(); }, limit);
    return out;
  }
};

TEST_F(MainLoop, ConnectBackoffDoublesToTenSeconds) {
  // A port nobody listens on.
  tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = probe.local_endpoint().port();
  probe.close();
  auto clock = std::make_shared<CountingClock>(6);
  NodeConfig c = config();
  c.coordinator_url = "ws://127.0.0.1:" + std::to_string(port) + "/node";
  auto out = run(c, runtime(clock, clock->reached));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->has_value());
  EXPECT_EQ(clock->sleeps(), (std::vector<seconds>{1s, 2s, 4s, 8s, 10s, 10s}));
  auto warns = log.lines("coordinator unreachable — retrying");
  ASSERT_EQ(warns.size(), 6u);
  EXPECT_NE(warns[0].find("backoff=1s"), std::string::npos);
  EXPECT_NE(warns[4].find("backoff=10s"), std::string::npos);
  EXPECT_EQ(session->runs, 0);
}

TEST_F(MainLoop, ASuccessfulConnectResetsTheConnectBackoff) {
  tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = probe.local_endpoint().port();
  probe.close();
  std::unique_ptr<LocalCoordinator> late;
  auto clock = std::make_shared<CountingClock>(5);
  // The coordinator comes up during the third backoff.
  clock->on_sleep = [&](size_t n) {
    if (n == 3) late = std::make_unique<LocalCoordinator>(ioc, port);
  };
  // Its one session ends with a dropped link, and it goes away again.
  struct Once final : NodeSession {
    LocalCoordinator** coord;
    int runs = 0;
    asio::awaitable<Result> run(SessionContext&) override {
      ++runs;
      (*coord)->close();
      co_return std::unexpected(NodeError(Disconnected{}));
    }
  };
  auto once = std::make_shared<Once>();
  LocalCoordinator* raw = nullptr;
  once->coord = &raw;
  clock->on_sleep = [&, first = clock->on_sleep](size_t n) {
    first(n);
    raw = late.get();
  };
  NodeConfig c = config();
  c.coordinator_url = "ws://127.0.0.1:" + std::to_string(port) + "/node";
  auto rt = runtime(clock, clock->reached);
  rt.session = once;
  auto out = run(c, rt);
  ASSERT_TRUE(out && out->has_value());
  EXPECT_EQ(once->runs, 1);
  EXPECT_EQ(clock->sleeps(), (std::vector<seconds>{1s, 2s, 4s, 1s, 2s}));
}

TEST_F(MainLoop, SlotFailuresBackOffAndASuccessRestartsTheSchedule) {
  for (int i = 0; i < 7; ++i) session->steps.push_back(std::unexpected(wrapped(SlotFailed{"oom"})));
  session->steps.push_back(Result{});
  session->steps.push_back(std::unexpected(wrapped(SlotFailed{"oom"})));
  auto clock = std::make_shared<CountingClock>(100);
  auto out = run(config(), runtime(clock, session->done));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->has_value());
  EXPECT_EQ(clock->sleeps(), (std::vector<seconds>{10s, 20s, 40s, 80s, 160s, 300s, 300s, 10s}));
  auto warns = log.lines("slot rejected — rejoining the pool after a backoff");
  ASSERT_EQ(warns.size(), 8u);
  EXPECT_NE(warns[0].find("failures=1 "), std::string::npos);
  EXPECT_NE(warns[6].find("failures=7 backoff_secs=300"), std::string::npos);
  EXPECT_NE(warns[7].find("failures=1 backoff_secs=10"), std::string::npos);
  EXPECT_EQ(log.count(spdlog::level::info, "coordinator connection closed — reconnecting"), 1u);
  EXPECT_EQ(log.count(spdlog::level::info, "in-process stop — leaving session"), 1u);
  // Every session ran on a connection of its own.
  EXPECT_EQ(coord.accepted, 10);
}

TEST_F(MainLoop, AdmissionRefusalsBackOffAndReadTheAttestationAgain) {
  for (int i = 0; i < 4; ++i) {
    session->steps.push_back(std::unexpected(wrapped(AdmissionRefused{ar::AppAttestRejected{}})));
  }
  session->steps.push_back(std::unexpected(wrapped(AdmissionRefused{ar::BelowUplinkFloor{5, 50}})));
  session->steps.push_back(std::unexpected(wrapped(ClockSkewRefused{{-45, 30}})));
  session->steps.push_back(std::unexpected(NodeError(Disconnected{})));
  auto clock = std::make_shared<CountingClock>(100);
  NodeConfig c = config();
  c.attestation = AttestationMode{AttestationMode::Kind::kBundle, "/a"};
  int reads = 0;
  c.attestation_reader = [&reads]() -> asio::awaitable<AttestationMode> {
    ++reads;
    co_return AttestationMode{AttestationMode::Kind::kBundle, reads == 1 ? "/b" : "/b"};
  };
  auto sink = std::make_shared<StatusSink>(NodeStatusSnapshot{});
  auto rt = runtime(clock, session->done);
  rt.status_sink = sink;
  auto out = run(c, rt);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->has_value());
  EXPECT_EQ(clock->sleeps(), (std::vector<seconds>{60s, 120s, 240s, 300s, 300s, 60s}));
  // Four re-reads (not after the uplink refusal); only the first changes the mode.
  EXPECT_EQ(reads, 4);
  auto infos = log.lines("attestation mode read again after the refusal");
  ASSERT_EQ(infos.size(), 4u);
  EXPECT_NE(infos[0].find("mode=bundle changed=true"), std::string::npos);
  EXPECT_NE(infos[1].find("changed=false"), std::string::npos);
  EXPECT_EQ(log.count(spdlog::level::warn, "refusals=5 backoff_secs=300"), 1u);
  EXPECT_EQ(log.count(spdlog::level::info, "coordinator disconnect — reconnecting"), 1u);
  // The clock refusal is what the status shows last.
  auto snap = sink->read().first;
  ASSERT_TRUE(snap.clock_skew);
  EXPECT_EQ(snap.clock_skew->skew_secs, -45);
  ASSERT_TRUE(snap.admission_refused);
  EXPECT_EQ(snap.admission_refused->kind(), "below_uplink_floor");
}

// A wake between two admission refusals does not reset their count; any
// other ending does.
TEST_F(MainLoop, AWakeKeepsTheAdmissionRefusalCount) {
  struct Blocking final : NodeSession {
    std::deque<std::optional<Result>> steps;  // nothing: block until dropped
    std::shared_ptr<OnceSignal> blocked = std::make_shared<OnceSignal>();
    std::shared_ptr<OnceSignal> done = std::make_shared<OnceSignal>();
    asio::awaitable<Result> run(SessionContext&) override {
      if (steps.empty()) {
        done->fire();
        co_await until_cancelled();
        co_return Result{};
      }
      auto step = std::move(steps.front());
      steps.pop_front();
      if (!step) {
        blocked->fire();
        co_await until_cancelled();
        co_return Result{};
      }
      co_return *step;
    }
  };
  auto s = std::make_shared<Blocking>();
  auto refused = [] {
    return std::unexpected(wrapped(AdmissionRefused{ar::AttestationRejected{}}));
  };
  s->steps = {refused(), std::nullopt, refused(), Result{}, refused()};
  auto clock = std::make_shared<CountingClock>(100);
  auto rt = runtime(clock, s->done);
  rt.session = s;
  auto wakes = std::make_shared<int>(0);
  rt.hooks.wake_from_suspend = [blocked = s->blocked, wakes](Transport&) -> asio::awaitable<void> {
    co_await blocked->wait();
    if (++*wakes > 1) co_await until_cancelled();
  };
  auto out = run(config(), rt);
  ASSERT_TRUE(out && out->has_value());
  EXPECT_EQ(clock->sleeps(), (std::vector<seconds>{60s, 120s, 60s}));
  EXPECT_EQ(log.count(spdlog::level::info, "wake from suspend — dropping stale session"), 1u);
}

TEST_F(MainLoop, VersionRefusalsEndTheLoopWithTheirExitCodes) {
  struct Case {
    uint32_t required;
    int code;
  } cases[] = {{88, 75}, {90, 76}, {89, 1}};
  for (const auto& c : cases) {
    session->steps = {};
    session->steps.push_back(std::unexpected(wrapped(VersionRefused{c.required, 89, ""})));
    auto clock = std::make_shared<CountingClock>(100);
    auto out = run(config(), runtime(clock, session->done));
    ASSERT_TRUE(out);
    ASSERT_FALSE(out->has_value());
    NodeExit exit = exit_for(*out);
    EXPECT_EQ(exit.code, c.code) << c.required;
    EXPECT_EQ(exit.stderr_text.rfind("Error: node session\n\nCaused by:", 0), 0u);
    EXPECT_TRUE(clock->sleeps().empty());
  }
  EXPECT_EQ(log.count(spdlog::level::warn, "node session failed"), 3u);
  // The exit warning names the refusal itself, not the context around it.
  auto warns = log.lines("node exiting: refused for another protocol version");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_NE(warns[0].find("error=coordinator rejected protocol v89 — upgrade to v88 and reconnect "
                          "code=75"),
            std::string::npos);
}

TEST_F(MainLoop, TooSmallWithoutStatusAddressExitsWith78) {
  protocol::TooSmall ts{2, 10, 20, 5, 6, 7};
  auto clock = std::make_shared<CountingClock>(100);
  auto rt = runtime(clock, nullptr);
  rt.hooks.hold = [ts](Transport&) -> asio::awaitable<protocol::TooSmall> { co_return ts; };
  session->steps.clear();
  auto out = run(config(), rt);
  ASSERT_TRUE(out);
  ASSERT_FALSE(out->has_value());
  ASSERT_TRUE(out->error().find<TooSmallRefused>());
  EXPECT_EQ(exit_for(*out).code, 78);
  EXPECT_TRUE(exit_for(*out).stderr_text.empty());
  EXPECT_EQ(
      log.count(spdlog::level::warn,
                "node exiting: too small for the serving model error=refused by the "
                "coordinator: too small for the serving model (its largest stage at 2 stages"),
      2u);
  EXPECT_EQ(coord.accepted, 1);
}

// `node run` with a status address: a reader of the status port gets the
// current line at once and the changes after; a too-small refusal keeps the
// node up, showing it, until SIGTERM ends it with success.
TEST_F(MainLoop, StatusStreamAndTooSmallHoldUntilSigterm) {
  tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = probe.local_endpoint().port();
  probe.close();
  protocol::TooSmall ts{2, 10, 20, 5, 6, 7};
  auto release = std::make_shared<OnceSignal>();
  auto clock = std::make_shared<CountingClock>(100);
  auto sink = std::make_shared<StatusSink>(NodeStatusSnapshot{});
  NodeRuntime rt = runtime(clock, nullptr);
  rt.hooks.shutdown_signal = {};  // the real SIGINT / SIGTERM watcher
  rt.status_sink = sink;
  rt.hooks.hold = [ts, release](Transport&) -> asio::awaitable<protocol::TooSmall> {
    co_await release->wait();
    co_return ts;
  };
  NodeConfig c = config();
  c.status_socket = " 127.0.0.1:" + std::to_string(port) + " ";
  std::optional<Result> out;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { out = co_await run_stage_loop_powered(c, rt); },
      asio::detached);
  ASSERT_TRUE(drive(ioc, [&] { return session->runs == 1; }));

  tcp::socket reader(ioc);
  boost::system::error_code ec;
  reader.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  ASSERT_FALSE(ec);
  std::string buf;
  auto next_line = [&]() -> std::optional<std::string> {
    std::optional<std::string> line;
    bool done = false;
    asio::async_read_until(reader, asio::dynamic_buffer(buf), '\n',
                           [&](boost::system::error_code e, size_t n) {
                             if (!e) line = buf.substr(0, n), buf.erase(0, n);
                             done = true;
                           });
    drive(ioc, [&] { return done; });
    return line;
  };
  auto first = next_line();
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("\"state\":\"connecting\",\"coordinator_url\":\"ws://127.0.0.1:"),
            std::string::npos);
  EXPECT_NE(first->find("\"chip\":\"test chip\""), std::string::npos);

  release->fire();
  std::optional<std::string> refused;
  while (auto l = next_line()) {
    if (l->find("\"state\":\"refused\"") != std::string::npos) {
      refused = l;
      break;
    }
  }
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("\"refused\":{\"too_small\":{\"stages\":2,\"device_need\":10,"),
            std::string::npos);
  // The node stays up without reconnecting until SIGTERM.
  drive(
      ioc, [] { return false; }, 100ms);
  EXPECT_FALSE(out);
  EXPECT_EQ(coord.accepted, 1);
  std::raise(SIGTERM);
  ASSERT_TRUE(drive(ioc, [&] { return out.has_value(); }));
  EXPECT_TRUE(out->has_value());
  EXPECT_EQ(exit_for(*out).code, 0);
  sink->changes().wake_all();  // frees the stream's waiting task with the context
}

TEST_F(MainLoop, SigtermDuringABackoffExitsWithSuccess) {
  session->steps.push_back(std::unexpected(wrapped(SlotFailed{"oom"})));
  auto clock = std::make_shared<CountingClock>(100, /*auto_advance=*/false);
  NodeRuntime rt = runtime(clock, nullptr);
  rt.hooks.shutdown_signal = {};
  std::optional<Result> out;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { out = co_await run_stage_loop_powered(config(), rt); },
      asio::detached);
  ASSERT_TRUE(drive(ioc, [&] { return clock->sleeping() == 1; }));
  std::raise(SIGTERM);
  ASSERT_TRUE(drive(ioc, [&] { return out.has_value(); }));
  EXPECT_TRUE(out->has_value());
  EXPECT_EQ(clock->sleeps(), std::vector<seconds>{10s});
  EXPECT_EQ(log.count(spdlog::level::info, "graceful drain"), 0u);
}

TEST_F(MainLoop, RestoreFailureBacksOffTenSecondsAndResetsCounters) {
  session->steps.push_back(std::unexpected(wrapped(SlotFailed{"oom"})));
  session->steps.push_back(std::unexpected(
      NodeError::other("digest missing").restore_failed("digest_missing").context("handoff")));
  session->steps.push_back(std::unexpected(wrapped(SlotFailed{"oom"})));
  auto clock = std::make_shared<CountingClock>(100);
  auto out = run(config(), runtime(clock, session->done));
  ASSERT_TRUE(out);
  EXPECT_EQ(clock->sleeps(), (std::vector<seconds>{10s, 10s, 10s}));
  EXPECT_EQ(log.count(spdlog::level::warn, "refusal=digest_missing backoff_secs=10"), 1u);
}

TEST_F(MainLoop, ShutdownDuringASessionLeavesWithSuccess) {
  auto clock = std::make_shared<CountingClock>(100);
  auto rt = runtime(clock, nullptr);
  std::optional<Result> out;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { out = co_await run_stage_loop_powered(config(), rt); },
      asio::detached);
  ASSERT_TRUE(drive(ioc, [&] { return session->runs == 1; }));
  never_shutdown->fire();
  ASSERT_TRUE(drive(ioc, [&] { return out.has_value(); }));
  EXPECT_TRUE(out->has_value());
  EXPECT_EQ(log.count(spdlog::level::info, "graceful drain complete — exiting"), 1u);
}

TEST_F(MainLoop, PeerEndpointAdvertReachesEverySessionAndIsShutDown) {
  auto clock = std::make_shared<CountingClock>(100);
  auto rt = runtime(clock, session->done);
  bool shut = false;
  std::optional<protocol::NodeId> started_for;
  rt.hooks.start_peer_endpoint = [&](const protocol::NodeId& id, const std::array<uint8_t, 32>&)
      -> asio::awaitable<std::expected<PeerEndpoint, std::string>> {
    started_for = id;
    PeerEndpoint p;
    p.links = std::get<0>(PeerLinkHandle::create(id));
    protocol::PeerTransportAdvert a;
    a.iroh_endpoint = protocol::IrohEndpointAdvert{{7}, "quorvane-peer/1", {}, {}, {}};
    p.bound_advert = a;
    p.shutdown = [&shut]() -> asio::awaitable<void> {
      shut = true;
      co_return;
    };
    co_return p;
  };
  // The session checks what it was lent.
  struct Check final : NodeSession {
    std::shared_ptr<OnceSignal> done = std::make_shared<OnceSignal>();
    std::optional<protocol::PeerTransportAdvert> seen;
    asio::awaitable<Result> run(SessionContext& ctx) override {
      seen = ctx.advert;
      done->fire();
      co_await until_cancelled();
      co_return Result{};
    }
  };
  auto check = std::make_shared<Check>();
  rt.session = check;
  rt.hooks.stop = [d = check->done] { return d->wait(); };
  auto out = run(config(), rt);
  ASSERT_TRUE(out && out->has_value());
  ASSERT_TRUE(check->seen && check->seen->iroh_endpoint);
  EXPECT_EQ(check->seen->iroh_endpoint->endpoint_id, std::vector<uint8_t>{7});
  EXPECT_TRUE(started_for);
  EXPECT_TRUE(shut);
}

TEST_F(MainLoop, AnUnreadablePeerSettingStopsStartUp) {
  setenv("QUORVANE_PEER_TRANSPORT", "yes", 1);
  auto out = run(config(), runtime(std::make_shared<CountingClock>(100), nullptr));
  unsetenv("QUORVANE_PEER_TRANSPORT");
  ASSERT_TRUE(out);
  ASSERT_FALSE(out->has_value());
  EXPECT_NE(out->error().display().find("QUORVANE_PEER_TRANSPORT"), std::string::npos);
  EXPECT_EQ(exit_for(*out).code, 1);
  EXPECT_EQ(coord.accepted, 0);
}

TEST(Refusals, DisplayTexts) {
  EXPECT_EQ(VersionRefused({90, 89, ""}).message(),
            "coordinator rejected protocol v89 — upgrade to v90 and reconnect");
  EXPECT_EQ(
      VersionRefused({90, 89, "abc"}).message(),
      "coordinator rejected protocol v89 — upgrade to v90 and reconnect (blessed binary abc)");
  EXPECT_EQ(ClockSkewRefused({{-45, 30}}).message(),
            "refused by the coordinator: this node's clock runs 45 s behind the coordinator's, "
            "past the 30 s bound; sync the system clock");
  EXPECT_NE(ClockSkewRefused({{0, 30}}).message().find("0 s ahead of"), std::string::npos);
  EXPECT_EQ(AdmissionRefused({ar::UnblessedBinary{"0123456789abcdef0123"}}).message(),
            "refused by the coordinator: this build (binary 0123456789ab) is not approved by the "
            "network; install the latest release and restart the node");
  EXPECT_EQ(AdmissionRefused({ar::UnblessedBinary{"xyz0123"}}).message(),
            "refused by the coordinator: this build is not approved by the network; install the "
            "latest release and restart the node");
  EXPECT_EQ(AdmissionRefused({ar::BelowMinTrust{protocol::TrustLevel::kHardware,
                                                protocol::TrustLevel::kSelfSigned}})
                .message(),
            "refused by the coordinator: this node attests SelfSigned trust, below the network's "
            "Hardware floor");
  EXPECT_EQ(TooSmallRefused({{3, 1, 2, 4, 5, 6}}).message(),
            "refused by the coordinator: too small for the serving model (its largest stage at 3 "
            "stages, or its build, needs 1 device bytes and 2 in all; this node has 4 and 5)");
  auto e = NodeError(TooSmallRefused{{3, 1, 2, 4, 5, 6}}).context("hold task");
  EXPECT_EQ(e.display(), "hold task");
  EXPECT_TRUE(e.find<TooSmallRefused>());
  EXPECT_EQ(capped_backoff(10s, UINT32_MAX), 300s);
  EXPECT_EQ(capped_backoff(60s, 2), 240s);
}

}  // namespace
}  // namespace quorvane::node

namespace quorvane::node {
namespace {

TEST(RunNodeRuntime, MapsTheResultToTheExitStatus) {
  using boost::asio::awaitable;
  ::testing::internal::CaptureStderr();
  int code = run_node_runtime([]() -> awaitable<std::expected<void, NodeError>> {
    co_return std::unexpected(NodeError(VersionRefused{90, 89, ""}).context("join session"));
  });
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 76);
  EXPECT_EQ(err,
            "Error: join session\n\nCaused by:\n    0: coordinator rejected protocol v89 — upgrade "
            "to v90 and reconnect\n");
  EXPECT_EQ(run_node_runtime([]() -> awaitable<std::expected<void, NodeError>> {
              co_return std::expected<void, NodeError>{};
            }),
            0);
}

}  // namespace
}  // namespace quorvane::node

#include "coordinator/process/unload_sender.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "base/panic.h"
#include "coordinator/supervise/log_capture.h"

namespace quorvane::coordinator {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Outcome = protocol::UnloadOutcome;

// Waits on a timer that never expires until `wake` cancels it.
asio::awaitable<void> park(std::shared_ptr<asio::steady_timer> t) {
  co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
}

// Virtual time: sleepers wake only when the test advances the clock.
class VirtualClock : public UnloadClock {
 public:
  explicit VirtualClock(asio::io_context& io) : io_(io) {}
  TimePoint now() override { return now_; }
  asio::awaitable<void> sleep_until(TimePoint t) override {
    if (t <= now_) co_return;
    auto s = std::make_shared<Sleeper>(
        Sleeper{t, std::make_shared<asio::steady_timer>(io_, TimePoint::max())});
    sleepers_.push_back(s);
    co_await park(s->timer);
    std::erase(sleepers_, s);
  }
  // Moves to the earliest deadline and wakes its sleepers; false with none.
  bool advance() {
    if (sleepers_.empty()) return false;
    TimePoint next = TimePoint::max();
    for (auto& s : sleepers_) next = std::min(next, s->at);
    now_ = next;
    for (auto& s : sleepers_) {
      if (s->at <= now_) s->timer->cancel();
    }
    return true;
  }
  milliseconds elapsed() const {
    return std::chrono::duration_cast<milliseconds>(now_ - TimePoint{});
  }

 private:
  struct Sleeper {
    TimePoint at;
    std::shared_ptr<asio::steady_timer> timer;
  };
  asio::io_context& io_;
  TimePoint now_{};
  std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

struct Sent {
  milliseconds at;
  bool force;
};

// A node and a coordinator state in miniature. `answer` decides, at each
// send, what lands in the answer slot (none: the node stays silent).
class FakeHost : public UnloadHost {
 public:
  explicit FakeHost(asio::io_context& io, VirtualClock& clock) : io_(io), clock_(clock) {}

  std::function<std::optional<std::optional<Outcome>>(const protocol::UnloadAdapter&)> answer =
      [](const protocol::UnloadAdapter&) { return std::nullopt; };
  std::function<bool(int attempt)> wanted = [](int) { return true; };
  bool link_open = true;
  bool cuda = false;
  bool throw_on_second_attempt = false;

  std::vector<Sent> sent;
  std::vector<bool> settled;  // excluded flags
  int attempts = 0;
  int in_use_retries = 0;
  int forces = 0;
  bool marked = false;

  asio::awaitable<UnloadAttempt> begin_attempt(const UnloadOrder&, bool) override {
    ++attempts;
    if (throw_on_second_attempt && attempts == 2) throw Panic("holder table out of step");
    UnloadAttempt a;
    a.wanted = wanted(attempts);
    a.node = protocol::NodeId::from_bytes({});
    a.link = std::make_shared<Link>(*this);
    co_return a;
  }
  std::unique_ptr<UnloadWait> open_unload(const protocol::NodeId&, const UnloadOrder&) override {
    auto w = std::make_unique<Wait>(io_);
    pending_ = w.get();
    return w;
  }
  asio::awaitable<bool> stage_is_cuda(const UnloadOrder&) override { co_return cuda; }
  asio::awaitable<void> mark_no_cold_load(const UnloadOrder&) override {
    marked = true;
    co_return;
  }
  asio::awaitable<void> settle(const UnloadOrder&, bool excluded) override {
    settled.push_back(excluded);
    co_return;
  }
  void count_in_use_retry() override { ++in_use_retries; }
  void count_force() override { ++forces; }

 private:
  struct Wait : UnloadWait {
    explicit Wait(asio::io_context& io)
        : timer(std::make_shared<asio::steady_timer>(io, UnloadClock::TimePoint::max())) {}
    asio::awaitable<std::optional<Outcome>> wait() override {
      if (!preset) co_await park(timer);
      if (!preset) co_return std::nullopt;  // only reached when the race was lost
      co_return *preset;
    }
    std::optional<std::optional<Outcome>> preset;
    std::shared_ptr<asio::steady_timer> timer;
  };
  struct Link : UnloadLink {
    explicit Link(FakeHost& h) : host(h) {}
    asio::awaitable<bool> send(protocol::UnloadAdapter msg) override {
      if (!host.link_open) co_return false;
      host.sent.push_back(Sent{host.clock_.elapsed(), msg.force});
      if (auto a = host.answer(msg)) host.pending_->preset = *a;
      co_return true;
    }
    FakeHost& host;
  };
  asio::io_context& io_;
  VirtualClock& clock_;
  Wait* pending_ = nullptr;
};

UnloadOrder order() {
  UnloadOrder o;
  o.deployment.fill(7);
  o.adapter = 5;
  o.lane = 1;
  o.stage = 2;
  o.fence = 42;
  return o;
}

struct Unload : ::testing::Test {
  asio::io_context io;
  VirtualClock clock{io};
  FakeHost host{io, clock};
  bool done = false;

  // Runs the task on virtual time until it ends.
  void drive() {
    io.restart();
    asio::co_spawn(io, drive_unload(host, clock, order()), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
    for (int i = 0; i < 1000 && !done; ++i) {
      io.poll();
      if (!done) clock.advance();
    }
    io.poll();
    ASSERT_TRUE(done);
  }
  std::vector<milliseconds> send_times() const {
    std::vector<milliseconds> t;
    for (const Sent& s : host.sent) t.push_back(s.at);
    return t;
  }
};

TEST_F(Unload, SilentNodeIsAskedAt0_10_20_30ThenEvery60sUntilTheBound) {
  testing::LogCapture logs;
  drive();
  std::vector<milliseconds> t = send_times();
  ASSERT_EQ(t.size(), kUnloadSilentLimit);
  EXPECT_EQ(std::vector<milliseconds>(t.begin(), t.begin() + 6),
            (std::vector<milliseconds>{seconds(0), seconds(10), seconds(20), seconds(30),
                                       seconds(90), seconds(150)}));
  EXPECT_EQ(t.back(), seconds(30 + 60 * 26));
  EXPECT_EQ(logs.count("adapter unload unanswered: resent"), kUnloadSilentLimit);
  size_t third = 0;
  for (const auto& l : logs.lines()) {
    third += l.text.ends_with(
        "adapter=5 job=00000000-0000-0000-0000-000000000000 lane=1 stage=2 fence=42 silent=3");
  }
  EXPECT_EQ(third, 1u);
  // The overall bound: the silent stage is excluded and the task ends.
  EXPECT_EQ(host.settled, std::vector<bool>{true});
  EXPECT_EQ(logs.count("adapter unload unanswered too long: stage excluded"), 1u);
}

TEST_F(Unload, InUseBacksOffForcesAndExcludesAfterThreeForcedAnswers) {
  testing::LogCapture logs;
  host.answer = [](const protocol::UnloadAdapter&) {
    return std::optional<std::optional<Outcome>>(Outcome(protocol::AdapterInUse{}));
  };
  drive();
  std::vector<milliseconds> t = send_times();
  EXPECT_EQ(
      t, (std::vector<milliseconds>{milliseconds(0), milliseconds(250), milliseconds(750),
                                    milliseconds(1750), milliseconds(2750), milliseconds(3750)}));
  std::vector<bool> force;
  for (const Sent& s : host.sent) force.push_back(s.force);
  EXPECT_EQ(force, (std::vector<bool>{false, false, false, true, true, true}));
  EXPECT_EQ(host.in_use_retries, 3);
  EXPECT_EQ(host.forces, 1);
  EXPECT_EQ(host.settled, std::vector<bool>{true});
  auto line = logs.find("adapter unload wedged: a forced unload stays in use, stage excluded");
  EXPECT_EQ(line.level, spdlog::level::err);
  EXPECT_NE(line.text.find("forced=3"), std::string::npos);
}

TEST_F(Unload, UnloadedAfterResendsSettlesAtOnce) {
  host.answer = [this](const protocol::UnloadAdapter&) -> std::optional<std::optional<Outcome>> {
    if (host.sent.size() < 3) return std::nullopt;
    return Outcome(protocol::AdapterBytes{100, 20});
  };
  drive();
  EXPECT_EQ(send_times(), (std::vector<milliseconds>{seconds(0), seconds(10), seconds(20)}));
  EXPECT_EQ(host.settled, std::vector<bool>{false});
  EXPECT_EQ(clock.elapsed(), seconds(20));
}

TEST_F(Unload, UnsupportedExcludesANonCudaStageAndMarksACudaLane) {
  host.answer = [](const protocol::UnloadAdapter&) {
    return std::optional<std::optional<Outcome>>(Outcome(protocol::AdapterUnsupported{}));
  };
  {
    testing::LogCapture logs;
    drive();
    EXPECT_EQ(host.settled, std::vector<bool>{true});
    EXPECT_FALSE(host.marked);
    EXPECT_EQ(logs.count("adapter unload unsupported by a non-CUDA stage: excluded"), 1u);
  }
  host.cuda = true;
  host.settled.clear();
  done = false;
  testing::LogCapture logs;
  drive();
  EXPECT_EQ(host.settled, std::vector<bool>{false});
  EXPECT_TRUE(host.marked);
  EXPECT_EQ(logs.count("adapter unload unsupported on CUDA: no cold load on this lane"), 1u);
}

TEST_F(Unload, EndsWithoutSendingWhenTheHolderStateMovedOn) {
  host.wanted = [](int attempt) { return attempt == 1; };
  drive();
  EXPECT_EQ(host.sent.size(), 1u);
  EXPECT_EQ(host.attempts, 2);
  EXPECT_TRUE(host.settled.empty());
}

TEST_F(Unload, ClosedLinkOrClosedSlotEndsWithoutSettling) {
  host.link_open = false;
  drive();
  EXPECT_TRUE(host.sent.empty());
  EXPECT_TRUE(host.settled.empty());

  host.link_open = true;
  host.answer = [](const protocol::UnloadAdapter&) {
    return std::optional<std::optional<Outcome>>(std::optional<Outcome>());  // slot closed
  };
  done = false;
  drive();
  EXPECT_EQ(host.sent.size(), 1u);
  EXPECT_TRUE(host.settled.empty());
}

TEST(UnloadInFlight, SameKeyTasksKeepTheMarkerUntilTheLastEnds) {
  int wakes = 0;
  InFlightUnloads set([&] { ++wakes; });
  UnloadOrder key = order();
  {
    std::optional<UnloadSender> first(set.enter(key));
    {
      UnloadSender second = set.enter(key);
      first.reset();
      EXPECT_TRUE(set.contains(key));  // the second task still sends
      EXPECT_EQ(wakes, 1);
    }
    EXPECT_FALSE(set.contains(key));
    EXPECT_EQ(wakes, 2);
  }
  UnloadOrder other = key;
  other.fence = 43;
  UnloadSender g = set.enter(other);
  EXPECT_FALSE(set.contains(key));
  EXPECT_EQ(set.size(), 1u);
}

TEST(UnloadTask, ContainedFaultDropsTheGuardAndIsCountedOnce) {
  testing::LogCapture logs;
  asio::io_context io;
  auto clock = std::make_shared<VirtualClock>(io);
  auto host = std::make_shared<FakeHost>(io, *clock);
  host->throw_on_second_attempt = true;
  auto counters = std::make_shared<PanicCounters>();
  int wakes = 0;
  InFlightUnloads set([&] { ++wakes; });
  bool ended = false;
  asio::co_spawn(io, run_unload(counters, host, clock, order(), set.enter(order())),
                 [&](std::exception_ptr e) { ended = !e; });
  for (int i = 0; i < 20 && !ended; ++i) {
    io.poll();
    if (!ended) clock->advance();
  }
  ASSERT_TRUE(ended);
  EXPECT_FALSE(set.contains(order()));
  EXPECT_EQ(wakes, 1);
  using Row = std::pair<std::string, uint64_t>;
  EXPECT_EQ(counters->snapshot(), (std::vector<Row>{{"adapter-unload", 1}}));
  EXPECT_EQ(logs.count("task=adapter-unload panic_count=1"), 1u);
}

}  // namespace
}  // namespace quorvane::coordinator

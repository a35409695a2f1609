#include "coordinator/construct/wal_phase.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "coordinator/construct/test_fakes.h"
#include "coordinator/persist/test_support.h"

namespace quorvane::coordinator {
namespace {

namespace asio = boost::asio;
using testing::FakeBilling;
using testing::LogCapture;
using testing::Runtime;
using testing::TempDir;

const protocol::JobId kJob = *protocol::JobId::parse("11111111-2222-4333-8444-555555555555");
const protocol::NodeId kNode = *protocol::NodeId::parse("0a0a0a0a-0000-4000-8000-00000000000a");

class WalPhaseTest : public ::testing::Test {
 protected:
  std::unique_ptr<WalPhase> phase(std::chrono::milliseconds wait = WalPhase::kFlushLockWait) {
    auto wal = Wal::open(dir.path(), fence, rt.blocking());
    EXPECT_TRUE(wal.has_value());
    return std::make_unique<WalPhase>(std::move(*wal), wait);
  }
  size_t records(WalPhase& p) { return rt.run(p.wal()->read())->size(); }
  void append(WalPhase& p) { ASSERT_TRUE(rt.run(p.wal()->append(WalTokenCredit{kJob, kNode, 1}))); }

  // One flush's billing phase.
  static asio::awaitable<void> flush(WalPhase& p, BillingSection* b) {
    auto entry = co_await p.enter();
    std::optional<WalMark> mark;
    if (entry.locked()) mark = co_await p.wal_mark(b);
    co_await p.save_until(b, mark);
    entry.exit();
  }

  Runtime rt;
  TempDir dir;
  WriteFence fence;
  FakeBilling billing;
};

TEST_F(WalPhaseTest, CompactsToTheMarkWhenEverySnapshotIsSaved) {
  auto p = phase();
  append(*p);
  rt.run(flush(*p, &billing));
  EXPECT_EQ(records(*p), 0u);
  EXPECT_EQ(p->in_flight(), 0u);
}

TEST_F(WalPhaseTest, EveryFailureKeepsTheWholeLog) {
  struct Case {
    const char* name;
    std::function<void(FakeBilling&)> set;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"failed snapshot", [](FakeBilling& b) { b.save_ok = false; },
       "error snapshot save failed — holding the WAL rather than compacting it"},
      {"unknown file", [](FakeBilling& b) { b.unknown_file = "token ledger"; },
       "debug a billing file is unknown — the WAL is held; file=token ledger"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FakeBilling b;
    c.set(b);
    auto p = phase();
    append(*p);
    const size_t before = records(*p);
    rt.run(flush(*p, &b));
    EXPECT_EQ(records(*p), before);
    EXPECT_EQ(logs.count(c.logged), 1u) << logs.text();
  }
}

TEST_F(WalPhaseTest, AnUnknownFileIsReadAgainAtTheMark) {
  billing.unknown_file = "token ledger";
  auto p = phase();
  rt.run(flush(*p, &billing));
  EXPECT_EQ(billing.reads.load(), 1);
}

TEST_F(WalPhaseTest, NoBillingSectionNeverShortensTheLog) {
  auto p = phase();
  append(*p);
  rt.run(flush(*p, nullptr));
  EXPECT_EQ(records(*p), 1u);
}

TEST_F(WalPhaseTest, NoLogStillSavesSnapshots) {
  WalPhase p(std::nullopt);
  rt.run(flush(p, &billing));
  EXPECT_EQ(billing.saves.load(), 1);
}

TEST_F(WalPhaseTest, StoppedStateBaseRefusesTheCompaction) {
  LogCapture logs;
  auto p = phase();
  append(*p);
  auto run = [&]() -> asio::awaitable<void> {
    auto entry = co_await p->enter();
    auto mark = co_await p->wal_mark(&billing);
    co_await fence.close();
    co_await p->save_until(&billing, mark);
  };
  rt.run(run());
  EXPECT_EQ(logs.count("WAL compaction after snapshot failed"), 1u);
  EXPECT_EQ(records(*p), 1u);
}

// Two flushes at once: the one holding the lock sees the other counted in
// and gives up its mark; the other waits out its lock wait, logs, still
// saves its snapshots, and compacts nothing.
TEST_F(WalPhaseTest, OverlappingFlushesCompactNothing) {
  LogCapture logs;
  auto p = phase(std::chrono::milliseconds(50));
  append(*p);
  auto both = [&]() -> asio::awaitable<void> {
    auto first = co_await p->enter();
    EXPECT_TRUE(first.locked());
    bool second_done = false;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          co_await flush(*p, &billing);
          second_done = true;
        },
        asio::detached);
    // Let the second flush count in and start waiting.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
    auto mark = co_await p->wal_mark(&billing);
    EXPECT_FALSE(mark.has_value());
    // Hold the lock past the second flush's wait.
    t.expires_after(std::chrono::milliseconds(200));
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_TRUE(second_done);
    co_await p->save_until(&billing, mark);
    first.exit();
  };
  rt.run(both());
  EXPECT_EQ(logs.count("info another flush is in flight — this flush compacts nothing"), 1u);
  EXPECT_EQ(
      logs.count("warning flush lock busy — this flush writes its snapshots and compacts nothing"),
      1u);
  EXPECT_EQ(billing.saves.load(), 2);
  EXPECT_EQ(records(*p), 1u);
  EXPECT_EQ(p->in_flight(), 0u);
}

TEST_F(WalPhaseTest, AWaitingFlushThatGetsTheLockMarks) {
  auto p = phase();
  append(*p);
  auto both = [&]() -> asio::awaitable<void> {
    auto first = co_await p->enter();
    bool second_done = false;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          co_await flush(*p, &billing);
          second_done = true;
        },
        asio::detached);
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
    first.exit();
    while (!second_done) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
  };
  rt.run(both());
  EXPECT_EQ(records(*p), 0u);
}

TEST_F(WalPhaseTest, TheMarkWaitsForAppendsInProgress) {
  auto p = phase();
  auto run = [&]() -> asio::awaitable<void> {
    auto append_guard = co_await p->append_gate().shared();
    bool marked = false;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          auto g = co_await p->append_gate().exclusive();
          marked = true;
        },
        asio::detached);
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_FALSE(marked);
    append_guard.release();
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_TRUE(marked);
  };
  rt.run(run());
}

}  // namespace
}  // namespace quorvane::coordinator

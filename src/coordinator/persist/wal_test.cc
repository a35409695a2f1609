#include "coordinator/persist/wal.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>
#include <functional>
#include <thread>

#include "coordinator/persist/one_shot.h"
#include "coordinator/persist/test_support.h"
#include "wire/wire.h"

namespace quorvane::coordinator {
namespace {
namespace asio = boost::asio;
using protocol::JobId;
using protocol::NodeId;
using testing::LogCapture;
using testing::Runtime;
using testing::SyncProbe;
using testing::TempDir;

const JobId kJob = *JobId::parse("0f0e0d0c-0b0a-4908-8706-050403020100");
const NodeId kNode = *NodeId::parse("1f1e1d1c-1b1a-4918-9716-151413121110");

WalRecord credit(int64_t balance) { return WalTokenCredit{kJob, kNode, balance}; }

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::filesystem::path& p, const std::string& s) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

std::vector<WalRecord> parse_text(const std::string& s) {
  return Wal::parse(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

std::vector<int64_t> balances(const std::vector<WalRecord>& recs) {
  std::vector<int64_t> out;
  for (const auto& r : recs) out.push_back(std::get<WalTokenCredit>(r).balance);
  return out;
}

TEST(WalRecord, LinesHaveTheLogsExactForm) {
  WalGpuTick tick{kJob, kNode, 7, 1700000000.25, GpuBeat::kMetered, ComputeClass::kLora};
  EXPECT_EQ(wal_line(tick),
            "{\"GpuTick\":{\"job\":\"0f0e0d0c-0b0a-4908-8706-050403020100\",\"node\":"
            "\"1f1e1d1c-1b1a-4918-9716-151413121110\",\"epoch\":7,\"now_secs\":1700000000.25,"
            "\"beat\":\"Metered\",\"class\":\"Lora\"}}\n");
  EXPECT_EQ(parse_text(wal_line(tick)), std::vector<WalRecord>{tick});

  WalModelRoyaltyCredit royalty{kJob, "m-1", "alice.vyre", Int128{}};
  royalty.balance_nano.value = (static_cast<i128>(1) << 100) + 12345;
  const std::string line = wal_line(royalty);
  EXPECT_NE(line.find("\"balance_nano\":1267650600228229401496703217721}"), std::string::npos)
      << line;
  EXPECT_EQ(parse_text(line), std::vector<WalRecord>{royalty});

  WalAtomicDecision decision;
  decision.txn.job_id = kJob;
  decision.txn.epoch = 3;
  decision.decision = protocol::TrainStreamDecisionKind::kCommit;
  decision.participants = {kNode};
  EXPECT_EQ(parse_text(wal_line(decision)), std::vector<WalRecord>{decision});
  WalSlashVoid slash{kJob, kNode, 2, -1};
  EXPECT_EQ(parse_text(wal_line(slash)), std::vector<WalRecord>{slash});
}

TEST(WalRecord, ReaderTakesAnyKeyOrderUnknownKeysAndTheArrayForm) {
  const std::string j = "\"0f0e0d0c-0b0a-4908-8706-050403020100\"";
  const std::string n = "\"1f1e1d1c-1b1a-4918-9716-151413121110\"";
  const std::string text = "  {\"TokenCredit\":{\"balance\":5,\"extra\":[1,2],\"node\":" + n +
                           ",\"job\":" + j + "}}  \n{\"TokenCredit\":[" + j + "," + n + ",6]}\n";
  EXPECT_EQ(balances(parse_text(text)), (std::vector<int64_t>{5, 6}));
}

TEST(WalRecord, LinesThatDoNotReadAreDroppedAndLoggedWithTheirPosition) {
  const std::string j = "\"0f0e0d0c-0b0a-4908-8706-050403020100\"";
  const std::string n = "\"1f1e1d1c-1b1a-4918-9716-151413121110\"";
  const std::string good = "{\"TokenCredit\":{\"job\":" + j + ",\"node\":" + n + ",\"balance\":1}}";
  const std::string old_tick =
      "{\"GpuTick\":{\"job\":" + j + ",\"node\":" + n + ",\"epoch\":1,\"now_secs\":2.0}}";
  struct Row {
    const char* name;
    std::string line;
  };
  const Row rows[] = {
      {"garbage", "not json at all"},
      {"unknown kind", "{\"Mystery\":{}}"},
      {"missing field", "{\"TokenCredit\":{\"job\":" + j + ",\"node\":" + n + "}}"},
      {"repeated field",
       "{\"TokenCredit\":{\"job\":" + j + ",\"node\":" + n + ",\"balance\":1,\"balance\":2}}"},
      {"version above u16", "{\"AtomicDecision\":{\"txn\":{\"version\":65536,\"job_id\":" + j +
                                ",\"epoch\":1,\"stream_id\":1,\"step\":1},\"decision\":\"Commit\","
                                "\"participants\":[]}}"},
      {"negative epoch",
       "{\"SlashVoid\":{\"job\":" + j + ",\"node\":" + n + ",\"epoch\":-1,\"paid_floor\":0}}"},
      {"unknown beat", "{\"GpuTick\":{\"job\":" + j + ",\"node\":" + n +
                           ",\"epoch\":1,\"now_secs\":2.0,\"beat\":\"Idle\",\"class\":\"Train\"}}"},
      {"trailing text", good + " x"},
  };
  for (const auto& row : rows) {
    LogCapture log;
    const std::string text = good + "\n\n" + row.line + "\n" + good + "\n";
    auto parsed =
        Wal::parse_counted(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    EXPECT_EQ(parsed.records.size(), 2u) << row.name;
    EXPECT_EQ(parsed.dropped, 1u) << row.name;
    const std::string where = "line=3 offset=" + std::to_string(good.size() + 2);
    EXPECT_NE(log.text().find(where), std::string::npos) << row.name << ": " << log.text();
  }
  LogCapture log;
  const std::string text = old_tick + "\n" + good + "\n" + old_tick + "\ngarbage\n" + old_tick;
  auto parsed =
      Wal::parse_counted(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  EXPECT_EQ(parsed.records.size(), 1u);
  EXPECT_EQ(parsed.old_gpu_ticks, 3u);
  EXPECT_EQ(log.count("WAL GpuTick lines from before #3001 skipped, with their GPU-seconds: "
                      "rewrite them (docs/coordinator-crash-recovery.md, \"WAL before #3001\") "
                      "skipped=3"),
            1u)
      << log.text();
}

TEST(Wal, ManyConcurrentAppendsShareFewFlushesAndEachCallerLearnsItsOutcome) {
  TempDir dir;
  Runtime rt;
  SyncProbe probe;
  auto wal = Wal::open(dir.path(), WriteFence{}, rt.blocking());
  ASSERT_TRUE(wal.has_value());
  constexpr int kCallers = 256;
  std::vector<int> ok(kCallers, -1);
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto left = std::make_shared<int>(kCallers);
    auto all_done = std::make_shared<OneShot<Done>>();
    for (int i = 0; i < kCallers; ++i) {
      asio::co_spawn(
          ex,
          [&, i, left, all_done]() -> asio::awaitable<void> {
            auto r = co_await wal->append(credit(i));
            ok[i] = r.has_value() ? 1 : 0;
            if (--*left == 0) all_done->set(Done{});
          },
          asio::detached);
    }
    co_await all_done->wait();
  }());
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(ok[i], 1) << i;
  // One flush per batch: the first append's batch, then everything queued
  // meanwhile. Far fewer than one per record.
  EXPECT_LE(probe.data.load(), 4u);
  EXPECT_GE(probe.data.load(), 1u);
  auto recs = parse_text(file_text(wal->path()));
  std::vector<int64_t> want(kCallers);
  for (int i = 0; i < kCallers; ++i) want[i] = i;
  EXPECT_EQ(balances(recs), want);  // queue order
}

// A flush that holds the first batch until the rest have queued.
struct SlowFirstFlush {
  std::atomic<int> calls{0};
  static int hook(int, SyncKind kind, void* ctx) {
    auto* self = static_cast<SlowFirstFlush*>(ctx);
    if (kind == SyncKind::kData && self->calls.fetch_add(1) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return 0;
  }
};

TEST(Wal, AppendsQueuedDuringABatchGoOutTogetherInTheNextOne) {
  TempDir dir;
  Runtime rt;
  SlowFirstFlush slow;
  set_sync_hook_for_testing(&SlowFirstFlush::hook, &slow);
  auto wal = Wal::open(dir.path(), WriteFence{}, rt.blocking());
  ASSERT_TRUE(wal.has_value());
  int succeeded = 0;
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<OneShot<Done>>();
    auto left = std::make_shared<int>(101);
    auto one = [&, left, done](int i) -> asio::awaitable<void> {
      if ((co_await wal->append(credit(i))).has_value()) ++succeeded;
      if (--*left == 0) done->set(Done{});
    };
    asio::co_spawn(ex, one(0), asio::detached);
    // Let the first batch reach its (slow) flush, then queue 100 more.
    co_await asio::post(ex, asio::use_awaitable);
    co_await asio::post(ex, asio::use_awaitable);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int i = 1; i <= 100; ++i) asio::co_spawn(ex, one(i), asio::detached);
    co_await done->wait();
  }());
  set_sync_hook_for_testing(nullptr, nullptr);
  EXPECT_EQ(succeeded, 101);
  EXPECT_EQ(slow.calls.load(), 2);
  EXPECT_EQ(balances(parse_text(file_text(wal->path()))).size(), 101u);
}

// One row of the log's failure and recovery cases: the log's bytes before it
// opens, what is done to it, and what a replay must then hold.
struct Ctx {
  Wal& wal;
  SyncProbe& probe;
  std::vector<std::string> outcomes;
};
struct Row {
  const char* name;
  std::string before;
  std::function<asio::awaitable<void>(Ctx&)> act;
  std::vector<int64_t> replay;
  std::vector<std::string> outcomes;
};

// Appends first, first + 1, ..., first + count - 1 concurrently.
asio::awaitable<void> append_all(Ctx& c, int64_t first, int64_t count = 1) {
  std::vector<int64_t> values;
  for (int64_t v = first; v < first + count; ++v) values.push_back(v);
  auto ex = co_await asio::this_coro::executor;
  auto left = std::make_shared<size_t>(values.size());
  auto done = std::make_shared<OneShot<Done>>();
  c.outcomes.assign(values.size(), "");
  for (size_t i = 0; i < values.size(); ++i) {
    asio::co_spawn(
        ex,
        [&c, i, v = values[i], left, done]() -> asio::awaitable<void> {
          auto r = co_await c.wal.append(credit(v));
          c.outcomes[i] = r ? std::string("ok") : r.error().message;
          if (--*left == 0) done->set(Done{});
        },
        asio::detached);
  }
  co_await done->wait();
}

std::string line_of(int64_t v) { return wal_line(credit(v)); }

TEST(Wal, FailureAndRecoveryRows) {
  const std::string eio = "Input/output error (os error 5)";
  const Row rows[] = {
      {"torn tail: the partial line stays apart and is dropped",
       line_of(1) + "{\"TokenCredit\":{\"job\"",
       [](Ctx& c) -> asio::awaitable<void> {
         EXPECT_TRUE(c.wal.torn());
         co_await append_all(c, 2);
       },
       {1, 2},
       {"ok"}},
      {"empty log opens clean",
       "",
       [](Ctx& c) -> asio::awaitable<void> {
         EXPECT_FALSE(c.wal.torn());
         co_await append_all(c, 1);
       },
       {1},
       {"ok"}},
      {"compaction after a mark keeps exactly what came later",
       line_of(1) + line_of(2),
       [](Ctx& c) -> asio::awaitable<void> {
         auto mark = co_await c.wal.mark();
         EXPECT_TRUE(mark.has_value());
         co_await append_all(c, 3);
         co_await append_all(c, 4);
         co_await append_all(c, 5);
         auto r = co_await c.wal.compact_to(*mark);
         EXPECT_TRUE(r.has_value());
         // The same mark again is stale: nothing changes.
         auto again = co_await c.wal.compact_to(*mark);
         EXPECT_TRUE(again.has_value());
         co_await append_all(c, 6);
       },
       {3, 4, 5, 6},
       {"ok"}},
      {"compaction with nothing appended empties the log in place",
       line_of(1),
       [](Ctx& c) -> asio::awaitable<void> {
         auto mark = co_await c.wal.mark();
         EXPECT_TRUE((co_await c.wal.compact_to(*mark)).has_value());
         auto after = co_await c.wal.mark();
         EXPECT_EQ(after->len, 0u);
         EXPECT_EQ(after->generation, mark->generation + 1);
       },
       {},
       {}},
      {"a mark past the end is refused",
       line_of(1),
       [](Ctx& c) -> asio::awaitable<void> {
         auto mark = co_await c.wal.mark();
         auto r = co_await c.wal.compact_to(WalMark{mark->generation, mark->len + 10});
         EXPECT_FALSE(r.has_value());
         if (!r) {
           EXPECT_EQ(r.error().message, std::string("the WAL holds ") + std::to_string(mark->len) +
                                            " bytes, fewer than its mark's " +
                                            std::to_string(mark->len + 10));
         }
       },
       {1},
       {}},
      {"a leftover compaction file is emptied and reused",
       line_of(1),
       [](Ctx& c) -> asio::awaitable<void> {
         write_text(c.wal.path().string() + ".compacting", "stale bytes of an earlier try\n");
         auto mark = co_await c.wal.mark();
         co_await append_all(c, 2);
         EXPECT_TRUE((co_await c.wal.compact_to(*mark)).has_value());
       },
       {2},
       {"ok"}},
      {"an I/O error mid-batch fails every waiting caller; the next batch starts clean",
       line_of(1),
       [](Ctx& c) -> asio::awaitable<void> {
         c.probe.fail_from = c.probe.total() + 1;
         co_await append_all(c, 2, 4);
         const auto failed = c.outcomes;
         c.probe.fail_from = 0;
         EXPECT_TRUE(c.wal.torn());
         co_await append_all(c, 6);
         c.outcomes.insert(c.outcomes.begin(), failed.begin(), failed.end());
       },
       // The failed batch's lines reached the file before its flush failed:
       // complete lines replay like any other.
       {1, 2, 3, 4, 5, 6},
       {eio, eio, eio, eio, "ok"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    if (!row.before.empty() || std::string(row.name).starts_with("empty"))
      write_text(Wal::path_under(dir.path()), row.before);
    Runtime rt;
    SyncProbe probe;
    auto wal = Wal::open(dir.path(), WriteFence{}, rt.blocking());
    ASSERT_TRUE(wal.has_value());
    Ctx ctx{*wal, probe, {}};
    rt.run(row.act(ctx));
    EXPECT_EQ(ctx.outcomes, row.outcomes);
    auto replay = rt.run(wal->read());
    ASSERT_TRUE(replay.has_value());
    EXPECT_EQ(balances(*replay), row.replay);
  }
}

TEST(Wal, AfterTheFenceClosesAppendsFailAtOnceAndReadsStillWork) {
  TempDir dir;
  Runtime rt;
  WriteFence fence;
  auto wal = Wal::open(dir.path(), fence, rt.blocking());
  ASSERT_TRUE(wal.has_value());
  rt.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await wal->append(credit(1))).has_value());
    co_await fence.close();
    auto r = co_await wal->append(credit(2));
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().stopped, Seam::kWal);
      EXPECT_EQ(r.error().message, StateBaseStopped{Seam::kWal}.message());
    }
    auto mark = co_await wal->mark();
    EXPECT_TRUE(mark.has_value());
    auto c = co_await wal->compact_to(*mark);
    EXPECT_FALSE(c.has_value());
    auto recs = co_await wal->read();
    EXPECT_EQ(balances(recs.value()), std::vector<int64_t>{1});
  }());
}

TEST(Wal, ANonFiniteTickIsRefusedRatherThanLoggedUnreadable) {
  TempDir dir;
  Runtime rt;
  auto wal = Wal::open(dir.path(), WriteFence{}, rt.blocking());
  ASSERT_TRUE(wal.has_value());
  auto r = rt.run(
      wal->append(WalGpuTick{kJob, kNode, 1, std::nan(""), GpuBeat::kHeld, ComputeClass::kTrain}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::kInvalidInput);
  EXPECT_EQ(file_text(wal->path()), "");
}

TEST(Wal, ALogThatCannotBeOpenedIsAnErrorTheCoordinatorRefusesToStartOn) {
  TempDir dir;
  Runtime rt;
  write_text(dir.path() / "base", "a file where the state base directory should be");
  auto wal = Wal::open(dir.path() / "base", WriteFence{}, rt.blocking());
  ASSERT_FALSE(wal.has_value());
  const std::string refusal = wal_open_refusal(Wal::path_under(dir.path() / "base"), wal.error());
  EXPECT_NE(refusal.find("does not start"), std::string::npos) << refusal;
}

}  // namespace
}  // namespace quorvane::coordinator

namespace quorvane::coordinator {
namespace {

TEST(Wal, ANewLogIsRecordedDurablyInItsDirectory) {
  TempDir dir;
  Runtime rt;
  {
    SyncProbe probe;
    ASSERT_TRUE(Wal::open(dir.path(), WriteFence{}, rt.blocking()).has_value());
    // "wal" into the state base, then the new file into "wal".
    EXPECT_EQ(probe.dir.load(), 2u);
  }
  SyncProbe probe;
  ASSERT_TRUE(Wal::open(dir.path(), WriteFence{}, rt.blocking()).has_value());
  EXPECT_EQ(probe.total(), 0u);
}

}  // namespace
}  // namespace quorvane::coordinator

namespace quorvane::coordinator {
namespace {

TEST(Wal, AFaultInTheBatchWriteFailsItsCallersAndLaterAppendsStillRun) {
  TempDir dir;
  Runtime rt;
  static std::atomic<int> calls{0};
  calls = 0;
  set_sync_hook_for_testing(
      [](int, SyncKind kind, void*) -> int {
        if (kind == SyncKind::kData && calls.fetch_add(1) == 0) throw std::runtime_error("fault");
        return 0;
      },
      nullptr);
  auto wal = Wal::open(dir.path(), WriteFence{}, rt.blocking());
  ASSERT_TRUE(wal.has_value());
  auto first = rt.run(wal->append(credit(1)));
  auto second = rt.run(wal->append(credit(2)));
  set_sync_hook_for_testing(nullptr, nullptr);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message, "the write-ahead log's batch write failed internally");
  EXPECT_TRUE(second.has_value());
  // The faulted batch's line was written whole; the next one starts apart.
  EXPECT_EQ(balances(parse_text(file_text(wal->path()))), (std::vector<int64_t>{1, 2}));
}

}  // namespace
}  // namespace quorvane::coordinator

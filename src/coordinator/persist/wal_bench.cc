// Appends per second of the write-ahead log at 1 to 256 concurrent callers,
// beside the disk's own ceiling: fio writing small blocks with a flush after
// each one (`fio --fsync=1`) in the same directory. Group commit lets the
// log pass that ceiling once callers overlap, since one flush carries a
// whole batch. The directory is $QV_BENCH_DIR, else the system temp dir.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <string>

#include "coordinator/persist/bench_support.h"
#include "coordinator/persist/file_sync.h"
#include "coordinator/persist/wal.h"

namespace quorvane::coordinator {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;

using bench::BenchDir;

constexpr int kPerCaller = 16;

void BM_WalAppend(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  BenchDir dir("qv-wal");
  asio::io_context io;
  asio::thread_pool pool(4);
  auto wal = Wal::open(dir.path(), WriteFence{}, pool.get_executor());
  if (!wal) {
    state.SkipWithError(wal.error().message.c_str());
    return;
  }
  const WalRecord rec =
      WalTokenCredit{protocol::JobId::from_bytes({}), protocol::NodeId::from_bytes({}), 123456789};
  int64_t appends = 0;
  uint64_t flushes = 0;
  for (auto _ : state) {
    const uint64_t syncs_before = sync_count();
    for (int c = 0; c < callers; ++c) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kPerCaller; ++i) {
              if (!(co_await wal->append(rec))) std::abort();
            }
          },
          asio::detached);
    }
    io.restart();
    io.run();
    appends += int64_t{callers} * kPerCaller;
    flushes += sync_count() - syncs_before;
    // Keep the file short, as the periodic flush's compaction does.
    state.PauseTiming();
    io.restart();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto mark = co_await wal->mark();
          if (mark) co_await wal->compact_to(*mark);
        },
        asio::detached);
    io.run();
    state.ResumeTiming();
  }
  state.counters["appends_per_s"] =
      benchmark::Counter(static_cast<double>(appends), benchmark::Counter::kIsRate);
  state.counters["records_per_flush"] = static_cast<double>(appends) / static_cast<double>(flushes);
  pool.join();
}
BENCHMARK(BM_WalAppend)
    ->RangeMultiplier(2)
    ->Range(1, 256)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The physical ceiling: fio's writes per second with a flush after every
// 128-byte write (about one log line), same directory, 2 seconds.
void BM_FioFsyncEachWrite(benchmark::State& state) {
  BenchDir dir("qv-wal");
  double iops = 0;
  for (auto _ : state) {
    auto r = bench::fio_flushed_writes_per_s(dir.path(), "wal-ceiling", 128);
    if (!r) {
      state.SkipWithError(r.error());
      return;
    }
    iops = *r;
  }
  state.counters["fio_fsync1_writes_per_s"] = iops;
}
BENCHMARK(BM_FioFsyncEachWrite)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane::coordinator

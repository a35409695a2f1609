// Appends per second of the write-ahead log at 1 to 256 concurrent callers,
// beside the disk's own ceiling: fio writing small blocks with a flush after
// each one (`fio --fsync=1`) in the same directory. Group commit lets the
// log pass that ceiling once callers overlap, since one flush carries a
// whole batch. The directory is $QV_BENCH_DIR, else the system temp dir.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "coordinator/persist/file_sync.h"
#include "coordinator/persist/wal.h"

namespace quorvane::coordinator {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;

class BenchDir {
 public:
  BenchDir() {
    const char* env = std::getenv("QV_BENCH_DIR");
    std::string tmpl =
        ((env && *env) ? fs::path(env) : fs::temp_directory_path()) / "qv-wal-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

constexpr int kPerCaller = 16;

void BM_WalAppend(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  BenchDir dir;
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
  BenchDir dir;
  double iops = 0;
  for (auto _ : state) {
    const std::string cmd = "fio --name=wal-ceiling --directory=" + dir.path().string() +
                            " --rw=write --bs=128 --size=4m --fsync=1 --ioengine=sync"
                            " --runtime=2 --time_based --output-format=json 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
      state.SkipWithError("fio could not be started");
      return;
    }
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (::pclose(p) != 0) {
      state.SkipWithError("fio failed (install it with scripts/setup.sh)");
      return;
    }
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded()) {
      state.SkipWithError("fio's output did not parse");
      return;
    }
    iops = j["jobs"][0]["write"]["iops"].get<double>();
  }
  state.counters["fio_fsync1_writes_per_s"] = iops;
}
BENCHMARK(BM_FioFsyncEachWrite)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane::coordinator

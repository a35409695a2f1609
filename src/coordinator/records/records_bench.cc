// Latency of one record commit (write, flush, rename, directory flush) beside
// the disk's cost of two flushes: fio writing small blocks with a flush after
// each one (`fio --fsync=1`) in the same directory; two flushes take about
// 2 / (fio's writes per second). The directory is $QV_BENCH_DIR, else the
// system temp dir.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "coordinator/persist/bench_support.h"
#include "coordinator/records/object_record_book.h"
#include "coordinator/records/retention.h"

namespace quorvane::coordinator {
namespace {
namespace fs = std::filesystem;

using bench::BenchDir;

void BM_BookCommit(benchmark::State& state) {
  BenchDir dir("qv-records");
  ObjectRecordBook book(dir.path());
  const auto job = protocol::JobId::make();
  const std::string prefix = job.to_string();
  uint64_t step = 0;
  for (auto _ : state) {
    step = step % 64 + 1;  // a job of 64 records, rewritten in turn
    auto r = book.commit(job, fmt::format("{}/stage=0/replica=0/epoch=1/step={}.bin", prefix, step),
                         protocol::ObjectDigest{}, 4096, RecordWriter::node(0, 0));
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_BookCommit)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A node's checkpoint receipt in steady state: the commit, then the slot
// thinned to its newest eight and milestones, one older record file removed.
void BM_PairedCommit(benchmark::State& state) {
  BenchDir dir("qv-records");
  ObjectRecordBook book(dir.path());
  const auto job = protocol::JobId::make();
  const std::string prefix = job.to_string();
  Retention policy;
  policy.stride = 1000;  // no milestones: every commit past the eighth thins one
  uint64_t step = 0;
  for (auto _ : state) {
    ++step;
    auto r = book.commit_receipt_paired(
        job, fmt::format("{}/stage=0/replica=0/epoch=1/step={}.bin", prefix, step),
        protocol::ObjectDigest{}, 4096, RecordWriter::node(0, 0), std::nullopt, policy);
    if (!r) {
      state.SkipWithError(r.error().record ? r.error().record->message().c_str()
                                           : "settled version");
      return;
    }
  }
}
BENCHMARK(BM_PairedCommit)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Two flushes on this disk, as fio measures them.
void BM_FioTwoFsyncs(benchmark::State& state) {
  BenchDir dir("qv-records");
  double iops = 0;
  for (auto _ : state) {
    auto r = bench::fio_flushed_writes_per_s(dir.path(), "records-ceiling", 512);
    if (!r) {
      state.SkipWithError(r.error());
      return;
    }
    iops = *r;
  }
  state.counters["two_fsyncs_us"] = iops > 0 ? 2e6 / iops : 0;
}
BENCHMARK(BM_FioTwoFsyncs)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane::coordinator

// Artifact write (publish, with its final sync) and streaming read against
// the disk's own sequential figures. Run beside `fio` on the same directory:
//   fio --name=w --rw=write --bs=1M --size=256M --end_fsync=1 --directory=DIR
//   fio --name=r --rw=read --bs=1M --size=256M --invalidate=1 --directory=DIR
// QV_BENCH_DIR picks the directory (default: the current one).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/artifact/artifact_reader.h"
#include "backend/artifact/artifact_writer.h"
#include "backend/artifact/publish.h"

namespace quorvane::backend::artifact {
namespace {

constexpr size_t kTensorBytes = 16u << 20;
constexpr size_t kTensors = 16;  // 256 MiB

std::filesystem::path bench_dir() {
  const char* d = std::getenv("QV_BENCH_DIR");
  return d ? std::filesystem::path(d) : std::filesystem::current_path();
}

void write_artifact(const std::filesystem::path& path, const std::vector<uint8_t>& blob) {
  auto p = Publish::create(path);
  auto w = ArtifactWriter<Publish>::begin(std::move(*p), "{}");
  for (size_t i = 0; i < kTensors; ++i) {
    TensorSpec spec{"t" + std::to_string(i), {static_cast<uint32_t>(blob.size())}, 0, 16};
    if (!w->write_tensor(spec, blob)) std::abort();
  }
  auto done = std::move(*w).finish(1);
  if (!done || !std::move(done->first).commit()) std::abort();
}

void drop_cache(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

void BM_ArtifactPublishWrite(benchmark::State& state) {
  std::vector<uint8_t> blob(kTensorBytes, 0x5a);
  auto path = bench_dir() / "bench-write.qva";
  for (auto _ : state) {
    // Renaming over the last round's file would free its 256 MiB inside the
    // timed rename; fio's figure has no such deletion, so it happens here.
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
    write_artifact(path, blob);
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTensors * kTensorBytes));
}
BENCHMARK(BM_ArtifactPublishWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_ArtifactStreamRead(benchmark::State& state) {
  std::vector<uint8_t> blob(kTensorBytes, 0x5a);
  auto path = bench_dir() / "bench-read.qva";
  write_artifact(path, blob);
  for (auto _ : state) {
    state.PauseTiming();
    drop_cache(path);
    auto r = ArtifactReader::open(path);
    state.ResumeTiming();
    auto hash = std::move(*r).read_with(
        [](uint32_t, BlockParams p, uint64_t) -> std::expected<void, BackendError> {
          benchmark::DoNotOptimize(p);
          return {};
        });
    if (!hash) std::abort();
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTensors * kTensorBytes));
}
BENCHMARK(BM_ArtifactStreamRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace quorvane::backend::artifact

BENCHMARK_MAIN();

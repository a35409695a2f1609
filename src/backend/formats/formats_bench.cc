// Throughput of the weight formats against their baselines on the same bytes:
//   chunk encode + digest   vs  BLAKE3 alone and `b3sum --num-threads 1`
//   quantisers (4096 x 4096, 16 threads)  vs  a memcpy of the same bytes
// Build without sanitizers for meaningful figures.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backend/formats/chunk_digest.h"
#include "backend/formats/quant.h"
#include "backend/formats/shard_wire.h"
#include "crypto/blake3_hash.h"

namespace quorvane::backend {
namespace {

constexpr size_t kRows = 4096, kCols = 4096;

std::vector<float> matrix() {
  std::vector<float> x(kRows * kCols);
  uint32_t s = 12345;
  for (auto& v : x) {
    s = s * 1664525u + 1013904223u;
    v = static_cast<float>(static_cast<int32_t>(s >> 8) - (1 << 23)) / static_cast<float>(1 << 23);
  }
  return x;
}

const std::vector<float>& shared_matrix() {
  static const std::vector<float> m = matrix();
  return m;
}

BlockParams bench_block() {
  BlockParams b;
  b.tensors.push_back(NamedTensor::make("w", {kRows, kCols}, shared_matrix()));
  return b;
}

// One 64 MiB dense tensor: plan, encode through the staging buffer and hash.
void BM_ChunkEncodeDigest(benchmark::State& state) {
  auto block = bench_block();
  for (auto _ : state) {
    auto d = chunk_digests_with(block, 0, kChunkBudget);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRows * kCols * 4);
}
BENCHMARK(BM_ChunkEncodeDigest)->Unit(benchmark::kMillisecond);

void BM_ChunkEncode(benchmark::State& state) {
  auto block = bench_block();
  auto plan = partition_layout(block.layout(), 0, kChunkBudget).value();
  for (auto _ : state) {
    auto bytes = encode_chunk(block, 0, plan[0]);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRows * kCols * 4);
}
BENCHMARK(BM_ChunkEncode)->Unit(benchmark::kMillisecond);

// Baseline: BLAKE3 (one thread) over the same payload bytes.
void BM_Blake3SamePayload(benchmark::State& state) {
  auto block = bench_block();
  auto plan = partition_layout(block.layout(), 0, kChunkBudget).value();
  auto bytes = encode_chunk(block, 0, plan[0]).value();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::blake3(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes.size());
}
BENCHMARK(BM_Blake3SamePayload)->Unit(benchmark::kMillisecond);

// Baseline: `b3sum --num-threads 1` over the same payload written to a file
// (the payload is read from the page cache).
void BM_B3sumSamePayload(benchmark::State& state) {
  auto block = bench_block();
  auto plan = partition_layout(block.layout(), 0, kChunkBudget).value();
  auto bytes = encode_chunk(block, 0, plan[0]).value();
  std::string path = "/tmp/qv_formats_bench_payload.bin";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    state.SkipWithError("cannot write the payload file");
    if (f) std::fclose(f);
    return;
  }
  std::fclose(f);
  std::string cmd = "b3sum --num-threads 1 " + path + " > /dev/null";
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("b3sum failed");
      break;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes.size());
  std::remove(path.c_str());
}
BENCHMARK(BM_B3sumSamePayload)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ShardEncodeV2(benchmark::State& state) {
  std::vector<BlockParams> blocks = {bench_block()};
  for (auto _ : state) benchmark::DoNotOptimize(shard::encode_v2(blocks));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRows * kCols * 4);
}
BENCHMARK(BM_ShardEncodeV2)->Unit(benchmark::kMillisecond);

// Quantisers at 16 threads (only Iq2Xxs uses the pool; the others run on the
// calling thread). Bytes processed = input f32 bytes.
void BM_Quantize(benchmark::State& state) {
  auto scheme = static_cast<QuantScheme>(state.range(0));
  const auto& x = shared_matrix();
  tbb::task_arena arena(16);
  for (auto _ : state) {
    arena.execute([&] { benchmark::DoNotOptimize(quant::quantize(scheme, x)); });
  }
  state.SetLabel(std::string(quant_scheme_name(scheme)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * x.size() * 4);
}
BENCHMARK(BM_Quantize)->DenseRange(0, 3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Iq2Xxs, the one parallel encoder, at 1, 4 and 16 threads.
void BM_QuantizeIq2XxsThreads(benchmark::State& state) {
  const auto& x = shared_matrix();
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    arena.execute([&] { benchmark::DoNotOptimize(quant::quantize(QuantScheme::kIq2Xxs, x)); });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * x.size() * 4);
}
BENCHMARK(BM_QuantizeIq2XxsThreads)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_Dequantize(benchmark::State& state) {
  auto scheme = static_cast<QuantScheme>(state.range(0));
  const auto& x = shared_matrix();
  auto q = quant::quantize(scheme, x);
  for (auto _ : state) benchmark::DoNotOptimize(quant::dequantize(scheme, q, x.size()));
  state.SetLabel(std::string(quant_scheme_name(scheme)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * x.size() * 4);
}
BENCHMARK(BM_Dequantize)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// Baseline: memory bandwidth, a memcpy of the same 64 MiB.
void BM_MemcpySameBytes(benchmark::State& state) {
  const auto& x = shared_matrix();
  std::vector<float> dst(x.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), x.data(), x.size() * 4);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * x.size() * 4);
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane::backend

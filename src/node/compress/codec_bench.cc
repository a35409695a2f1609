// Codec throughput on a [64, 4096] f32 activation tensor (1 MiB), beside a
// memcpy of the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "node/compress/codec.h"

namespace quorvane::compress {
namespace {

constexpr uint32_t kBatch = 64;
constexpr uint32_t kHidden = 4096;

const Floats& tensor() {
  static const Floats v = [] {
    std::mt19937 g(1);
    std::normal_distribution<float> d(0, 1);
    Floats out(size_t{kBatch} * kHidden);
    for (auto& x : out) x = d(g);
    return out;
  }();
  return v;
}

CompressionConfig config(CompressionCodec c) {
  CompressionConfig cfg;
  cfg.codec = c;
  cfg.rank = 8;
  cfg.seed = 42;
  return cfg;
}

const std::vector<uint32_t> kShape = {kBatch, kHidden};

void BM_MemcpyBaseline(benchmark::State& state) {
  const Floats& v = tensor();
  std::vector<uint8_t> out(v.size() * 4);
  for (auto _ : state) {
    std::memcpy(out.data(), v.data(), out.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_MemcpyBaseline);

void BM_Encode(benchmark::State& state) {
  const auto cfg = config(static_cast<CompressionCodec>(state.range(0)));
  const Floats& v = tensor();
  for (auto _ : state) {
    auto bytes = encode(cfg, kShape, v);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(v.size() * 4));
}
BENCHMARK(BM_Encode)->Arg(0)->Arg(1)->Arg(2)->ArgName("codec");

void BM_Decode(benchmark::State& state) {
  const auto cfg = config(static_cast<CompressionCodec>(state.range(0)));
  const Floats& v = tensor();
  const auto bytes = *encode(cfg, kShape, v);
  for (auto _ : state) {
    auto back = decode(cfg, kShape, bytes);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(v.size() * 4));
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->Arg(2)->ArgName("codec");

void BM_SketchMatrix(benchmark::State& state) {
  for (auto _ : state) {
    auto s = sketch_matrix(kHidden, 8, 42);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kHidden * 8);
}
BENCHMARK(BM_SketchMatrix);

}  // namespace
}  // namespace quorvane::compress

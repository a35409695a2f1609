// Throughput of the CPU layers: dense layer and transformer block forward +
// backward in tokens/s, AdamW in bytes/s beside a memory-bandwidth triad
// measured the same way. The torch side of the comparison is
// bench/cpu_layers_torch.py (same shapes). Argument: pool threads.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <vector>

#include "backend/cpu/block.h"
#include "backend/cpu/linear.h"
#include "backend/cpu/optimizer.h"
#include "backend/cpu/pool.h"
#include "backend/cpu/rng.h"

namespace quorvane::backend::cpu {
namespace {

std::vector<float> values(uint64_t seed, size_t n) {
  SeededRng rng(seed);
  std::vector<float> v(n);
  for (auto& e : v) e = 2.0f * rng.uniform() - 1.0f;
  return v;
}

void BM_LinearForwardBackward(benchmark::State& state) {
  const size_t tokens = 256, in = 1024, out = 1024;
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  Linear l = Linear::init(1, in, out);
  auto x = values(2, tokens * in), dy = values(3, tokens * out);
  for (auto _ : state) {
    arena.execute([&] {
      auto y = l.forward(x, tokens);
      auto dx = l.backward(dy);
      benchmark::DoNotOptimize(dx.data());
    });
  }
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LinearForwardBackward)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlockForwardBackward(benchmark::State& state) {
  const size_t seq = 256, hidden = 512;
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  auto blk =
      *TransformerBlock::init(1, hidden, 8, 2, 64, 4, true, 1e-5f, ActivationKind::kSwiglu,
                              PositionalKind::kRope, RopeParams{.rotary_dims = 64}, false, seq);
  auto x = values(2, seq * hidden), dy = values(3, seq * hidden);
  for (auto _ : state) {
    arena.execute([&] {
      auto y = blk.forward(x, 1, seq, {});
      auto dx = blk.backward(dy);
      benchmark::DoNotOptimize(dx.data());
    });
  }
  state.counters["tokens/s"] =
      benchmark::Counter(static_cast<double>(seq), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BlockForwardBackward)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr size_t kAdamElems = size_t{1} << 24;  // 64 MiB per buffer

void BM_AdamW(benchmark::State& state) {
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  auto p = values(1, kAdamElems);
  std::vector<float> g(kAdamElems, 0.01f), m, v;
  OptimizerStepParams o;
  o.lr = 1e-4f;
  o.step = 1;
  for (auto _ : state) {
    arena.execute([&] { adamw_update(p, g, m, v, o); });
    benchmark::DoNotOptimize(p.data());
  }
  // reads p, g, m, v and writes them back: 32 bytes per element
  state.counters["bytes/s"] = benchmark::Counter(static_cast<double>(kAdamElems) * 32.0,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AdamW)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// a = b + s * c over 64 MiB arrays on the same pool and chunking: the
// memory bandwidth AdamW is measured against (24 bytes per element).
void BM_BandwidthTriad(benchmark::State& state) {
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  std::vector<float> a(kAdamElems), b = values(1, kAdamElems), c = values(2, kAdamElems);
  constexpr size_t kChunk = 16384;
  for (auto _ : state) {
    arena.execute([&] {
      parallel_chunks(kAdamElems / kChunk, [&](size_t ch) {
        for (size_t i = ch * kChunk; i < (ch + 1) * kChunk; ++i) a[i] = b[i] + 0.5f * c[i];
      });
    });
    benchmark::DoNotOptimize(a.data());
  }
  state.counters["bytes/s"] = benchmark::Counter(static_cast<double>(kAdamElems) * 24.0,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BandwidthTriad)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvane::backend::cpu

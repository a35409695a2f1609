// The range queries of the serving and QLoRA estimates, which placement
// asks for every candidate cut of a model: cost per block visited, and
// proof that a query allocates nothing (a replaced operator new counts
// every allocation made inside the timed loop; any count fails the run).
//
// The 66-block model (64 layers) is asked every range [s, e). The 4098-block
// model (4096 layers) is asked every end for starts 0, 64, 128, ... (all
// ranges would visit about 10^10 blocks per iteration).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "models/qlora_estimate.h"
#include "models/serve_estimate.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// The replacements pair malloc with free on purpose; GCC cannot see that
// every operator new here is the counting one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace quorvane::models {
namespace {

ArchSpec hybrid(uint32_t layers) {
  ArchSpec a;
  a.name = "bench-hybrid";
  a.num_blocks = layers;
  a.hidden_dim = 5120;
  a.num_heads = 24;
  a.head_dim = 256;
  a.num_kv_heads = 4;
  a.mlp_ratio = 4;
  a.vocab_size = 248320;
  a.max_seq_len = 262144;
  a.intermediate_size = 17408;
  a.linear_attn = LinearAttnSpec{48, 16, 128, 128, 4};
  a.attn_output_gate = true;
  a.partial_rotary_factor = 0.25f;
  for (uint32_t i = 0; i < layers; ++i) {
    a.blocks.push_back(BlockSpec{
        i % 4 == 3 ? AttentionKind::kStandard : AttentionKind::kGatedDeltaNet, NormKind::kRmsNorm,
        ActivationKind::kSwiglu, PositionalKind::kRope, std::nullopt});
  }
  return a;
}

// Runs `query` over the ranges described above and reports ns per block.
template <class Estimate>
void run_ranges(benchmark::State& state, const Estimate& est, uint32_t blocks) {
  const uint32_t stride = blocks > 66 ? 64 : 1;
  uint64_t visited = 0;
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    for (uint32_t s = 0; s < blocks; s += stride) {
      for (uint32_t e = s + 1; e <= blocks; ++e) {
        benchmark::DoNotOptimize(est.range(s, e));
        visited += e - s;
      }
    }
  }
  const uint64_t allocations = g_allocations.load() - before;
  state.counters["allocations"] = static_cast<double>(allocations);
  state.counters["ns_per_block"] = benchmark::Counter(
      static_cast<double>(visited), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (allocations != 0) state.SkipWithError("range allocated");
}

void BM_ServeRange(benchmark::State& state) {
  const uint32_t layers = static_cast<uint32_t>(state.range(0));
  protocol::InferenceConfig cfg;
  cfg.kv_window = 16384;
  const ServeEstimate est(hybrid(layers), {}, cfg);
  run_ranges(state, est, layers + 2);
}
BENCHMARK(BM_ServeRange)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond);

void BM_QloraRange(benchmark::State& state) {
  const uint32_t layers = static_cast<uint32_t>(state.range(0));
  std::vector<uint64_t> weights(layers + 2, 123456789);
  std::vector<uint64_t> adapters(layers + 2, 4096);
  const QloraEstimate est(hybrid(layers), weights, adapters, 4096);
  run_ranges(state, est, layers + 2);
}
BENCHMARK(BM_QloraRange)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane::models

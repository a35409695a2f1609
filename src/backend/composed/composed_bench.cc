// Training throughput of a whole composed stage (~10M parameters, GPT-2-like:
// 8 layers of width 256, vocabulary 8192, 4 x 128 tokens per step) in
// tokens/s: forward, backward and AdamW step, as train_step runs them. The
// torch side of the comparison is testdata/train_torch.py (same model and
// batch). Argument: pool threads.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <vector>

#include "backend/composed/stage.h"
#include "backend/composed/test_util.h"

namespace quorvane::backend::composed {
namespace {

models::ArchSpec bench_model() {
  auto s = testing::tiny_gpt2(8);
  s.hidden_dim = 256;
  s.num_heads = 8;
  s.head_dim = 32;
  s.mlp_ratio = 4;
  s.vocab_size = 8192;
  s.max_seq_len = 128;
  return s;
}

void BM_TrainStep(benchmark::State& state) {
  const uint32_t rows = 4, cols = 128;
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  const auto spec = bench_model();
  auto st = ComposedStage::build_at(1, spec, 0, spec.num_blocks + 2, 128);
  std::vector<uint32_t> ids(rows * cols), targets(rows * cols);
  for (size_t i = 0; i < ids.size(); ++i) {
    ids[i] = static_cast<uint32_t>((i * 7919) % spec.vocab_size);
    targets[i] = static_cast<uint32_t>((i * 104729 + 1) % spec.vocab_size);
  }
  const auto cfg = testing::adamw(1e-4f);
  for (auto _ : state) {
    arena.execute([&] {
      auto s = (*st)->train_step(ids, rows, cols, cfg, LossKind::cross_entropy(),
                                 LossInputs{.targets = targets});
      benchmark::DoNotOptimize(s);
    });
  }
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(rows * cols),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TrainStep)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvane::backend::composed

// Sampling latency over one logits row at the vocabularies of Qwen
// (151,936) and GPT-2 (50,257), and the heap allocations per sampled row in
// steady state (operator new is counted in this binary). The baseline is
// bench/sampler_torch.py (single-threaded torch softmax, sort, multinomial).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "backend/core/per_row.h"
#include "backend/core/sampler.h"
#include "backend/core/stage.h"

// GCC pairs the replaced operator new with free() as a mismatch; it isn't.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quorvane::backend {
namespace {

std::vector<float> row(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>((i * 7919) % 1000) / 100.0f - 5.0f;
  return v;
}

void run(benchmark::State& state, float temperature, float top_p, uint32_t top_k) {
  const auto logits = row(static_cast<size_t>(state.range(0)));
  protocol::SamplingParams p;
  p.temperature = temperature;
  p.top_p = top_p;
  p.top_k = top_k;
  p.repetition_penalty = 1.1f;
  const std::vector<uint32_t> history = {1, 2, 3, 500, 7000};
  RngState rng(7);
  // Warm the thread's scratch, then count only the steady state.
  for (int i = 0; i < 3; ++i) {
    benchmark::DoNotOptimize(infer::sample_with_draw(logits, p, history, rng.next_draw()));
  }
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    std::optional<float> draw;
    if (temperature != 0.0f) draw = rng.next_draw();
    benchmark::DoNotOptimize(infer::sample_with_draw(logits, p, history, draw));
  }
  state.counters["allocs_per_row"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}

void BM_SampleGreedy(benchmark::State& s) { run(s, 0.0f, 1.0f, 0); }
void BM_SampleTemperature(benchmark::State& s) { run(s, 0.8f, 1.0f, 0); }
void BM_SampleTopP(benchmark::State& s) { run(s, 0.8f, 0.95f, 0); }
void BM_SampleTopK50(benchmark::State& s) { run(s, 0.8f, 1.0f, 50); }

BENCHMARK(BM_SampleGreedy)->Arg(151936)->Arg(50257)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleTemperature)->Arg(151936)->Arg(50257)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleTopP)->Arg(151936)->Arg(50257)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleTopK50)->Arg(151936)->Arg(50257)->Unit(benchmark::kMicrosecond);

// A last stage whose sampled decode writes a token per row without touching
// the heap, so the step's own allocations are what is counted.
class QuietStage : public Stage {
 public:
  std::optional<uint32_t> vocab_size() const override { return 8; }
  Result<void> restore_shard(std::span<const uint8_t>) override { return {}; }
  size_t max_infer_batch() const override { return 64; }
  Result<void> infer_decode_rows_sample_tokens_checked(
      const Tensor& in, std::span<const size_t> rows, std::span<const size_t>, size_t,
      std::span<const protocol::SamplingParams>, std::span<const std::vector<uint32_t>>,
      std::span<const std::optional<float>>, std::vector<RowSample>& out) override {
    out.clear();
    for (size_t k = 0; k < rows.size(); ++k) {
      out.push_back(RowSample::of(static_cast<uint32_t>(in.data[k]) % 8));
    }
    return {};
  }
};

// One steady decode step of a 32-row slot: start the step, push every row,
// close, validate, execute row by row and check the output.
void BM_DecodeStep(benchmark::State& state) {
  const size_t rows = 32;
  QuietStage stage;
  StepPlan plan(stage.serve_caps(), rows, PlanYield::kTokens);
  protocol::SamplingParams p;
  p.temperature = 0.7f;
  p.top_p = 0.9f;
  p.repetition_penalty = 1.0f;
  p.stop_strings = {"</s>"};
  std::vector<uint32_t> ids(rows, 3);
  std::vector<std::vector<uint32_t>> histories(rows, std::vector<uint32_t>{1, 2});
  std::vector<RngState> rngs;
  for (size_t r = 0; r < rows; ++r) rngs.emplace_back(r);
  SeamIn seam{SeamIn::Tokens{ids, {}, histories}};
  SeamOut out;
  size_t pos = 10;
  auto step = [&] {
    plan.begin_step(rows, PlanYield::kTokens);
    for (size_t r = 0; r < rows; ++r) {
      plan.push_with(r, pos, 1, RowOp::decode(), PlanSampling{&p, rngs[r].next_draw()}, {});
    }
    plan.end();
    bool ok = plan.validate(seam).has_value();
    out.begin();
    ok = ok && stage.execute_plan(plan, seam, out).has_value();
    ok = ok && out.check(plan).has_value();
    ++pos;
    return ok;
  };
  for (int i = 0; i < 3; ++i) step();
  const uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(step());
  state.counters["allocs_per_step"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DecodeStep)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvane::backend

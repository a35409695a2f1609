// Batched host decode of a whole composed stage (Llama-like, 8 layers of
// width 512, vocabulary 8192, ~27M projection parameters) at 1, 8 and 32 rows, in
// tokens/s, beside the memory-bandwidth bound of the same weights: every
// decode step reads every weight once, so a step can't beat one streaming
// read of a buffer of the weights' size. BM_StreamRead measures that read;
// each decode run also measures it once and reports `bound tokens/s` =
// rows x bandwidth / weight bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <numeric>
#include <vector>

#include "backend/composed/stage.h"
#include "backend/composed/test_util.h"

namespace quorvane::backend::composed {
namespace {

models::ArchSpec bench_model() {
  auto s = testing::tiny_llama(8);
  s.hidden_dim = 512;
  s.num_heads = 8;
  s.head_dim = 64;
  s.num_kv_heads = 4;
  s.mlp_ratio = 2;
  s.vocab_size = 8192;
  s.max_seq_len = 512;
  return s;
}

// Bytes of every matrix a decode step reads in full (the projections and
// the head; the embedding table is read one row per token).
size_t weight_bytes(ComposedStage& st) {
  size_t n = 0;
  for (const auto& s : st.lora_slots_mut()) n += s.linear->weight.size() * sizeof(float);
  return n;
}

// One streaming read of `buf`: libc's vector memchr over zero bytes looking
// for a byte that isn't there (the sanitizers check the range once, so the
// read runs at memory speed in any build).
const void* scan(const std::vector<uint8_t>& buf) { return std::memchr(buf.data(), 1, buf.size()); }

// Bytes per second of that read, best of a few passes.
double stream_read(const std::vector<uint8_t>& buf) {
  double best = 0;
  for (int pass = 0; pass < 5; ++pass) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(scan(buf));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, static_cast<double>(buf.size()) / s);
  }
  return best;
}

void BM_StreamRead(benchmark::State& state) {
  const auto spec = bench_model();
  auto st = testing::whole(spec, 1);
  std::vector<uint8_t> buf(weight_bytes(*st), 0);
  for (auto _ : state) benchmark::DoNotOptimize(scan(buf));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_StreamRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeRows(benchmark::State& state) {
  const auto rows_n = static_cast<size_t>(state.range(0));
  const auto spec = bench_model();
  auto st = testing::whole(spec, 1);
  const size_t bytes = weight_bytes(*st);
  std::vector<uint8_t> buf(bytes, 0);
  const double bandwidth = stream_read(buf);
  buf = {};
  std::vector<size_t> rows(rows_n), pos(rows_n);
  std::iota(rows.begin(), rows.end(), size_t{0});
  const size_t prompt = 16;
  auto prefill = [&] {
    st->reset_inference();
    for (size_t r = 0; r < rows_n; ++r) {
      Tensor in{.shape = {1, static_cast<uint32_t>(prompt)}, .data = {}, .token_ids = {}};
      for (size_t i = 0; i < prompt; ++i) in.data.push_back(float((r * 31 + i * 7) % 8192));
      (void)st->infer_prefill_row(in, r, rows_n);
      pos[r] = prompt;
    }
  };
  prefill();
  Tensor step{.shape = {static_cast<uint32_t>(rows_n), 1},
              .data = std::vector<float>(rows_n, 3.0f),
              .token_ids = {}};
  std::vector<uint32_t> shape;
  std::vector<float> logits;
  for (auto _ : state) {
    if (pos[0] + 1 >= spec.max_seq_len) {
      state.PauseTiming();
      prefill();
      state.ResumeTiming();
    }
    auto ok = st->infer_decode_rows_into(step, rows, pos, rows_n, shape, logits);
    if (!ok) {
      state.SkipWithError(ok.error().message().c_str());
      break;
    }
    for (auto& p : pos) ++p;
  }
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(rows_n),
                                                  benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bound tokens/s"] =
      static_cast<double>(rows_n) * bandwidth / static_cast<double>(bytes);
  state.counters["weight MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_DecodeRows)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvane::backend::composed

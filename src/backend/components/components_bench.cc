// Throughput of the gated-delta mixer (the hybrid block's linear attention)
// in tokens/s: serving a 256-token prompt in one call, serving it token by
// token, and the training forward plus backward; the counter record_bytes
// is what the training forward keeps for the backward. The torch side of
// the comparison is testdata/gated_delta_torch.py (same shapes, one
// thread).
#include <benchmark/benchmark.h>

#include <vector>

#include "backend/components/hybrid_block.h"
#include "backend/cpu/rng.h"

namespace quorvane::backend::components {
namespace {

constexpr size_t kHidden = 256, kSeq = 256;

std::vector<float> values(uint64_t seed, size_t n, float scale) {
  cpu::SeededRng rng(seed);
  std::vector<float> v(n);
  for (auto& e : v) e = scale * (2.0f * rng.uniform() - 1.0f);
  return v;
}

Linear proj(uint64_t seed, size_t in, size_t out) {
  auto l = Linear::zeros(in, out);
  l.weight = values(seed, in * out, 1.0f / static_cast<float>(in));
  return l;
}

Mixer mixer() {
  LinearAttnMixer m;
  m.num_v_heads = 8;
  m.num_k_heads = 4;
  m.head_k_dim = 32;
  m.head_v_dim = 32;
  m.conv_kernel = 4;
  m.in_qkv = proj(1, kHidden, m.conv_dim());
  m.in_z = proj(2, kHidden, m.value_dim());
  m.in_b = proj(3, kHidden, m.num_v_heads);
  m.in_a = proj(4, kHidden, m.num_v_heads);
  m.out = proj(5, m.value_dim(), kHidden);
  m.conv.value = values(6, m.conv_dim() * m.conv_kernel, 0.5f);
  m.a_log.value = values(7, m.num_v_heads, 0.5f);
  m.dt_bias.value = values(8, m.num_v_heads, 0.5f);
  m.norm = RmsNorm::unit(m.head_v_dim, 1e-6f);
  return m;
}

const Rope& rope() {
  static const Rope r = Rope::make(2, 1, 10000.0f);
  return r;
}

void BM_GatedDeltaPrefill(benchmark::State& state) {
  auto m = mixer();
  auto x = values(9, kSeq * kHidden, 1.0f);
  std::vector<size_t> pos(kSeq);
  for (auto _ : state) {
    LayerCache cache = LinearCache{};
    auto y = mixer::forward_infer(m, x, kSeq, std::span<const size_t>(pos), rope(), cache);
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["tokens/s"] =
      benchmark::Counter(static_cast<double>(kSeq), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_GatedDeltaPrefill)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GatedDeltaDecode(benchmark::State& state) {
  auto m = mixer();
  auto x = values(9, kSeq * kHidden, 1.0f);
  const std::vector<size_t> pos = {0};
  for (auto _ : state) {
    LayerCache cache = LinearCache{};
    for (size_t t = 0; t < kSeq; ++t) {
      auto y = mixer::forward_infer(m, std::span<const float>(x).subspan(t * kHidden, kHidden), 1,
                                    std::span<const size_t>(pos), rope(), cache);
      benchmark::DoNotOptimize(y.data());
    }
  }
  state.counters["tokens/s"] =
      benchmark::Counter(static_cast<double>(kSeq), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_GatedDeltaDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GatedDeltaTrain(benchmark::State& state) {
  auto m = mixer();
  auto x = values(9, kSeq * kHidden, 1.0f);
  auto dy = values(10, kSeq * kHidden, 1.0f);
  size_t record_bytes = 0;
  for (auto _ : state) {
    auto [y, rec] = mixer::forward_train(m, x, kSeq, rope());
    const auto& r = std::get<LinearMixerFwd>(rec);
    record_bytes =
        4 * (r.xn.size() + r.qkv.size() + r.conv_pre.size() + r.conv_out.size() + r.z.size() +
             r.b.size() + r.a.size() + r.core_out.size() + r.gated.size() + r.states.size());
    auto dx = mixer::backward(m, rec, dy, kSeq, rope());
    benchmark::DoNotOptimize(dx.data());
  }
  state.counters["tokens/s"] =
      benchmark::Counter(static_cast<double>(kSeq), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["record_bytes"] = static_cast<double>(record_bytes);
}
BENCHMARK(BM_GatedDeltaTrain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvane::backend::components

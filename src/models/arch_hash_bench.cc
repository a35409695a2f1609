// The architecture hash and JSON forms of a 64-layer hybrid architecture:
// the coordinator computes these whenever it builds or checks a model
// reference, so they should stay in the microseconds.
#include <benchmark/benchmark.h>

#include "models/arch_spec.h"

namespace quorvane::models {
namespace {

ArchSpec hybrid64() {
  ArchSpec a;
  a.name = "qwen3_5-text-hf";
  a.num_blocks = 64;
  a.hidden_dim = 5120;
  for (int i = 0; i < 64; ++i) {
    a.blocks.push_back(BlockSpec{
        i % 4 == 3 ? AttentionKind::kStandard : AttentionKind::kGatedDeltaNet, NormKind::kRmsNorm,
        ActivationKind::kSwiglu, PositionalKind::kRope, std::nullopt});
  }
  a.required_kernels = {"matmul", "softmax", "rms_norm", "silu", "rope"};
  a.linear_attn = LinearAttnSpec{48, 16, 128, 128, 4};
  a.rope_theta = 1e7f;
  a.qk_norm = true;
  return a;
}

void BM_ArchHash(benchmark::State& state) {
  const ArchSpec a = hybrid64();
  for (auto _ : state) benchmark::DoNotOptimize(a.arch_hash());
}
BENCHMARK(BM_ArchHash);

void BM_ArchToJson(benchmark::State& state) {
  const ArchSpec a = hybrid64();
  for (auto _ : state) benchmark::DoNotOptimize(a.to_json());
}
BENCHMARK(BM_ArchToJson);

void BM_ArchFromJson(benchmark::State& state) {
  const std::string text = *hybrid64().to_json();
  for (auto _ : state) benchmark::DoNotOptimize(ArchSpec::from_json(text));
}
BENCHMARK(BM_ArchFromJson);

}  // namespace
}  // namespace quorvane::models

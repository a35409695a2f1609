// Costs of the TrainMsg envelope: a 16 MiB tensor frame encoded (into a
// fresh buffer and into a reused one) and decoded against a plain memcpy of
// its bytes (goal: the reused-buffer encode at 0.9 of memcpy or better), and
// a training heartbeat's encode, decode and length pass.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "protocol/train_msg.h"

namespace {
using namespace quorvane::protocol;

constexpr size_t kTensorBytes = 16u << 20;

TrainMsg tensor_msg() {
  TensorEnvelope t;
  t.job_id = JobId::from_bytes({1});
  t.shape = {1024, 4096};
  t.dtype = TensorDtype::kFp32;
  t.ciphertext.assign(kTensorBytes, 0x5a);
  return msg::Microbatch{std::move(t)};
}

TrainMsg heartbeat_msg() {
  TrainHeartbeat b;
  b.job_id = JobId::from_bytes({1});
  b.epoch = 3;
  b.steps_completed = 1200;
  b.local_loss = 2.5f;
  b.tokens_per_s = 1500;
  b.grad_norm = 0.9f;
  b.profiler_event = RuntimeProfilerEvent{};
  b.profiler_event->reasons = {"peer wait"};
  b.job = JobContext{};
  b.job->model = "tiny-llama";
  b.job->state = "running";
  b.peer_transport_metrics = PeerTransportMetrics{};
  b.peer_transport_metrics->edges.resize(2);
  return msg::TrainHeartbeat{b};
}

void BM_Memcpy16MiB(benchmark::State& state) {
  std::vector<uint8_t> src(kTensorBytes, 0x5a), dst(kTensorBytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kTensorBytes);
}
BENCHMARK(BM_Memcpy16MiB);

void BM_EncodeTensor16MiB(benchmark::State& state) {
  const TrainMsg m = tensor_msg();
  for (auto _ : state) {
    auto bytes = m.encode();
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(state.iterations() * kTensorBytes);
}
BENCHMARK(BM_EncodeTensor16MiB);

// The sender's steady state: the same buffer reused from frame to frame.
void BM_EncodeTensor16MiBInto(benchmark::State& state) {
  const TrainMsg m = tensor_msg();
  std::vector<uint8_t> out;
  (void)m.encode_into(out);
  for (auto _ : state) {
    auto n = m.encode_into(out);
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kTensorBytes);
}
BENCHMARK(BM_EncodeTensor16MiBInto);

void BM_DecodeTensor16MiB(benchmark::State& state) {
  const std::vector<uint8_t> bytes = *tensor_msg().encode();
  for (auto _ : state) {
    auto m = TrainMsg::decode(bytes);
    benchmark::DoNotOptimize(&*m);
  }
  state.SetBytesProcessed(state.iterations() * kTensorBytes);
}
BENCHMARK(BM_DecodeTensor16MiB);

void BM_HeartbeatEncodeDecode(benchmark::State& state) {
  const TrainMsg m = heartbeat_msg();
  for (auto _ : state) {
    auto bytes = m.encode();
    auto back = TrainMsg::decode(*bytes);
    benchmark::DoNotOptimize(&*back);
  }
}
BENCHMARK(BM_HeartbeatEncodeDecode);

void BM_HeartbeatEncodedLen(benchmark::State& state) {
  const TrainMsg m = heartbeat_msg();
  for (auto _ : state) {
    auto n = m.encoded_len();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_HeartbeatEncodedLen);

}  // namespace

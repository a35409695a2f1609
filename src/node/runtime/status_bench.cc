// Cost of the status stream's two hot paths: a setter (lock, change, stamp,
// wake) and one line (serialising the whole record). The fresh record is the
// baseline line; a training node's line carries the job and telemetry.
#include <benchmark/benchmark.h>

#include "node/runtime/status.h"

namespace quorvane::node {
namespace {

NodeStatusSnapshot fresh() {
  return NodeStatusSnapshot::initial("wss://coordinator.example.org:8443/ws", std::string(64, 'a'),
                                     "AMD EPYC 7B13 64-Core Processor", "Lisbon", 17179869184);
}

void BM_StatusLineFresh(benchmark::State& state) {
  auto s = fresh();
  for (auto _ : state) benchmark::DoNotOptimize(status_line(s));
}
BENCHMARK(BM_StatusLineFresh);

void BM_StatusLineTraining(benchmark::State& state) {
  StatusSink sink(fresh());
  status::set_state(NodeRunState::kTraining, &sink);
  status::set_job(JobStatus{1, 4, 0, 10000}, &sink);
  protocol::TrainHeartbeat beat;
  beat.steps_completed = 1234;
  beat.local_loss = 2.3456f;
  beat.tokens_per_s = 1523.25f;
  beat.grad_norm = 0.731f;
  beat.mem_pressure = 0.42f;
  beat.peak_mem_bytes = 12345678901;
  beat.flops = 3.2e12f;
  status::publish_heartbeat(beat, &sink);
  for (auto _ : state) benchmark::DoNotOptimize(sink.line());
}
BENCHMARK(BM_StatusLineTraining);

void BM_PublishHeartbeat(benchmark::State& state) {
  StatusSink sink(fresh());
  protocol::TrainHeartbeat beat;
  beat.local_loss = 2.5f;
  for (auto _ : state) {
    ++beat.steps_completed;
    status::publish_heartbeat(beat, &sink);
  }
}
BENCHMARK(BM_PublishHeartbeat);

}  // namespace
}  // namespace quorvane::node

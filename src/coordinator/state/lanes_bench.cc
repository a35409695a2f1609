// Lock hold time of the holder and commitment queries on a large coordinator:
// 1000 jobs of 64 slots over 10,000 nodes. Each iteration takes the interior
// lock, runs one query and drops the guard; p50/p99 of the hold are reported
// beside the mean.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <random>

#include "coordinator/state/lanes.h"
#include "coordinator/state/timed_mutex.h"

namespace quorvane::coordinator {
namespace {

namespace asio = boost::asio;

struct Inner {
  JobMap jobs;
  LiveNodes live;
};

Inner build() {
  Inner in;
  std::vector<protocol::NodeId> nodes(10'000);
  for (auto& n : nodes) in.live[n] = LiveNode{{{16ull << 30, 8ull << 30}}, false};
  std::mt19937 rng(1);
  for (int j = 0; j < 1000; ++j) {
    RunningJob job;
    job.id = protocol::JobId::make();
    job.kind = j % 4 == 0 ? JobKind::kInfer : JobKind::kTrain;
    job.state = TrainJobState::kRunning;
    job.num_stages = 8;
    job.num_replicas = 8;
    job.num_blocks = 32;
    job.hidden_dim = 4096;
    job.max_batch = 8;
    for (int s = 0; s < 64; ++s) job.nodes.push_back(nodes[rng() % nodes.size()]);
    if (job.kind == JobKind::kInfer) job.slot_states.assign(64, SlotServing{1ull << 30, false});
    in.jobs.emplace(job.id, std::move(job));
  }
  return in;
}

template <class Query>
void run_held(benchmark::State& state, Query query) {
  TimedMutex<Inner> inner(build());
  std::vector<double> holds;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          auto g = co_await inner.lock();
          auto t0 = std::chrono::steady_clock::now();
          benchmark::DoNotOptimize(query(*g));
          holds.push_back(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                  .count());
        }
      },
      asio::detached);
  io.run();
  std::sort(holds.begin(), holds.end());
  auto pct = [&](double p) { return holds[static_cast<size_t>(p * (holds.size() - 1))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["hold_max_ms"] = inner.stats().hold_max_ms;
}

void BM_JobHolding(benchmark::State& state) {
  protocol::NodeId absent;  // the worst case: every job's holders scanned
  run_held(state, [&](Inner& in) { return job_holding(in.jobs, absent).has_value(); });
}
BENCHMARK(BM_JobHolding)->Unit(benchmark::kMicrosecond);

void BM_TrainingExclusiveHolders(benchmark::State& state) {
  run_held(state, [](Inner& in) { return training_exclusive_holders(in.jobs).size(); });
}
BENCHMARK(BM_TrainingExclusiveHolders)->Unit(benchmark::kMicrosecond);

void BM_ReadyReplicaLanes(benchmark::State& state) {
  run_held(state, [](Inner& in) {
    size_t n = 0;
    for (const auto& [id, j] : in.jobs) n += replica_job_is_ready(j, in.live);
    return n;
  });
}
BENCHMARK(BM_ReadyReplicaLanes)->Unit(benchmark::kMicrosecond);

void BM_CommittedMemByNode(benchmark::State& state) {
  StageBytes sizer = [](const RunningJob&, uint32_t a, uint32_t b) {
    return uint64_t{b - a} << 24;
  };
  run_held(state,
           [&](Inner& in) { return committed_by_node(in.jobs, in.live, 0, {}, sizer).size(); });
}
BENCHMARK(BM_CommittedMemByNode)->Unit(benchmark::kMicrosecond);

void BM_ServingReservations(benchmark::State& state) {
  run_held(state, [](Inner& in) { return serving_reservations(in.jobs).size(); });
}
BENCHMARK(BM_ServingReservations)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvane::coordinator

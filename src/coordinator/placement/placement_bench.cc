// Placing P = 8 stages × R = 4 replicas over a 10k-node registry, and the
// relay of 1 MiB and 16 MiB tensor frames through the coordinator against
// the same frames sent straight on the destination's queue (the "16 MiB" frame is
// 4 KiB short of it, so that it fits the link's 16 MiB message limit); both are
// written to a loopback WebSocket and read back by the receiving end.
//
// Goals: the placement under 20 ms; the relay at least 50% of the direct
// send's throughput (the relay moves the ciphertext, never copies it).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <random>

#include "coordinator/placement/relay_frames.h"
#include "coordinator/placement/served_placement.h"
#include "coordinator/registry/test_support.h"
#include "transport/inbound.h"
#include "transport/test_support.h"
#include "transport/write_loop.h"

namespace quorvane::coordinator::placement {
namespace {

namespace asio = boost::asio;
using coordinator::testing::node_id;

protocol::NodeId nth_id(uint32_t i) {
  std::array<uint8_t, 16> b{};
  for (int k = 0; k < 4; ++k) b[15 - k] = static_cast<uint8_t>(i >> (8 * k));
  b[0] = 0x42;
  return protocol::NodeId::from_bytes(b);
}

void BM_PlaceP8R4Over10kNodes(benchmark::State& st) {
  asio::io_context ioc;
  auto conn = coordinator::testing::connection(ioc);
  Registry reg;
  std::mt19937_64 rng(8);
  for (uint32_t i = 0; i < 10'000; ++i) {
    auto n = coordinator::testing::node(nth_id(i), conn.tx);
    n.offer.free_unified_mem_bytes = (16 + rng() % 112) << 30;
    n.offer.form_factor = protocol::FormFactor::kDesktop;
    n.offer.mem_bandwidth_gbps = static_cast<uint32_t>(200 + rng() % 600);
    n.offer.uplink_mbps = static_cast<uint32_t>(rng() % 2000);
    reg.admit(std::move(n));
  }
  JobSpec job;
  job.stages = 8;
  job.replicas = 4;
  job.kind = JobKind::kTrain;
  job.model.num_blocks = 64;
  job.model.hidden_dim = 4096;
  PlacementOptions opts;
  opts.stage_bytes = [](std::span<const protocol::Backend>, StageRange r) {
    return (uint64_t{1} << 30) * (r.end - r.start);
  };
  PlacementContext ctx;
  for (auto _ : st) {
    auto placed = greedy_assign_pipeline_served(reg, job, opts, ctx);
    if (!placed) st.SkipWithError(placed.error().message().c_str());
    benchmark::DoNotOptimize(placed);
  }
}
BENCHMARK(BM_PlaceP8R4Over10kNodes)->Unit(benchmark::kMillisecond);

const protocol::JobId kJob = protocol::JobId::from_bytes({7});

// Two registered nodes; node 2's queue is written to a loopback WebSocket.
struct RelayRig {
  asio::io_context ioc;
  Registry reg;
  RelayDrops drops;
  Relay relay{reg, drops};
  coordinator::testing::Conn sender = coordinator::testing::connection(ioc);
  transport::testing::LinkPair link = transport::testing::link_pair(ioc);
  std::optional<NodeTx> dst_tx;
  std::optional<transport::Frames<protocol::TrainMsg>> peer;
  StageMap map = StageMap::new_2d(kJob, 2, 1, {node_id(1), node_id(2)});

  RelayRig() {
    auto [tx, outbound] = NodeTx::bounded(link.server->executor());
    asio::co_spawn(link.server->executor(),
                   transport::write_loop(link.server, std::move(outbound), std::nullopt),
                   asio::detached);
    reg.admit(coordinator::testing::node(node_id(1), sender.tx));
    reg.admit(coordinator::testing::node(node_id(2), tx));
    dst_tx = tx;
    peer.emplace(link.client);
  }
  bool receive() {
    auto got = transport::testing::run(ioc, peer->next());
    return got && *got;
  }
};

protocol::TensorEnvelope frame(size_t bytes) {
  protocol::TensorEnvelope e;
  e.job_id = kJob;
  e.src_stage = 0;
  e.dst_stage = 1;
  e.ciphertext.assign(bytes, 0x5a);
  return e;
}

void BM_RelayTensorFrame(benchmark::State& st) {
  RelayRig rig;
  const size_t bytes = static_cast<size_t>(st.range(0));
  for (auto _ : st) {
    if (!relay(rig.relay, rig.map, node_id(1), frame(bytes)) || !rig.receive()) {
      st.SkipWithError("relay failed");
      break;
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
}
BENCHMARK(BM_RelayTensorFrame)->Arg(1 << 20)->Arg((16 << 20) - 4096)->Unit(benchmark::kMillisecond);

void BM_DirectTensorFrame(benchmark::State& st) {
  RelayRig rig;
  const size_t bytes = static_cast<size_t>(st.range(0));
  for (auto _ : st) {
    if (!rig.dst_tx->try_send(protocol::TrainMsg{protocol::msg::Microbatch{frame(bytes)}}) ||
        !rig.receive()) {
      st.SkipWithError("send failed");
      break;
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
}
BENCHMARK(BM_DirectTensorFrame)
    ->Arg(1 << 20)
    ->Arg((16 << 20) - 4096)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane::coordinator::placement

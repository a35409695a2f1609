// The outgoing queues' try_send + drain against a mutex-and-deque queue of
// the same encoded frames, and the membership snapshot of a 50k-node
// registry, taken as the flush takes it: with the state lock held.
//
// Goals: try_send + drain at least 5 M frames/s; snapshot of 50k nodes under
// 10 ms.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <deque>
#include <mutex>

#include "coordinator/registry/registry.h"

namespace quorvane::coordinator {
namespace {

namespace asio = boost::asio;
using protocol::TrainMsg;

constexpr size_t kBatch = 256;

TrainMsg small_control_frame() { return TrainMsg{protocol::msg::UpdateDrain{{true}}}; }

void BM_NodeTxTrySendDrain(benchmark::State& st) {
  asio::io_context ioc;
  auto [tx, outbound] = NodeTx::bounded(ioc.get_executor(), kBatch, kBatch);
  uint64_t drained = 0;
  asio::co_spawn(
      ioc,
      [&, out = std::move(outbound)]() -> asio::awaitable<void> {
        while (auto f = co_await out->recv()) ++drained;
      },
      asio::detached);
  uint64_t sent = 0;
  for (auto _ : st) {
    for (size_t i = 0; i < kBatch; ++i) {
      if (tx.try_send(small_control_frame())) ++sent;
    }
    while (drained < sent) ioc.poll();
    ioc.restart();
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kBatch));
}
BENCHMARK(BM_NodeTxTrySendDrain);

// Baseline: the same messages, built and encoded per frame, through one
// std::mutex around a deque, drained in a plain loop.
void BM_MutexDequeBaseline(benchmark::State& st) {
  std::mutex mu;
  std::deque<transport::Frame> q;
  uint64_t drained = 0;
  for (auto _ : st) {
    for (size_t i = 0; i < kBatch; ++i) {
      auto f = transport::encode_frame(small_control_frame());
      std::lock_guard g(mu);
      q.push_back(std::move(*f));
    }
    for (;;) {
      std::lock_guard g(mu);
      if (q.empty()) break;
      transport::Frame f = std::move(q.front());
      q.pop_front();
      drained += f.bytes.size() != 0;
    }
  }
  benchmark::DoNotOptimize(drained);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kBatch));
}
BENCHMARK(BM_MutexDequeBaseline);

void BM_Snapshot50kUnderLock(benchmark::State& st) {
  asio::io_context ioc;
  auto [tx, outbound] = NodeTx::bounded(ioc.get_executor());
  Registry reg;
  std::mutex state_lock;  // stands for the coordinator's state lock
  for (uint32_t i = 0; i < 50000; ++i) {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &i, sizeof i);
    protocol::TrainJoinOffer offer;
    offer.node_id = protocol::NodeId::from_bytes(b);
    offer.chip = "Apple M2 Ultra";
    offer.kernel_capabilities = {"flash_attn", "int4_matmul"};
    attestation::VerifiedAttestation v;
    v.binary_hash = std::string(64, 'a');
    reg.admit(RegisteredNode{std::move(offer), std::move(v),
                             *protocol::VyreAccountId::create("alice.vyre"), tx, true});
  }
  for (auto _ : st) {
    std::lock_guard g(state_lock);
    auto snap = reg.snapshot();
    benchmark::DoNotOptimize(snap.data());
  }
}
BENCHMARK(BM_Snapshot50kUnderLock)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane::coordinator

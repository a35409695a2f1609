// Peer-link throughput and latency on loopback: one QUIC connection between
// two endpoints, one frame per stream (written, finished and acknowledged,
// read whole by the receiver), beside raw TCP and raw UDP on loopback in the
// same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "node/peer/quic_endpoint.h"

namespace quorvane::node::peer {
namespace {

using Clock = std::chrono::steady_clock;

void report_latency(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_PeerLinkLoopback(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  asio::io_context io;
  auto ex = io.get_executor();
  auto a = *QuicEndpoint::bind(ex, {.bind = "127.0.0.1:0", .loopback_only = true});
  auto b = *QuicEndpoint::bind(ex, {.bind = "127.0.0.1:0", .loopback_only = true});
  size_t received = 0;
  asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        auto in = co_await b->accept();
        if (!in || !(co_await in->handshake())) co_return;
        in->allow_streams();
        for (;;) {
          auto s = co_await in->accept_uni();
          if (!s) co_return;
          auto d = co_await in->read_all(*s, 16u << 20);
          if (!d) co_return;
          ++received;
        }
      },
      asio::detached);
  EndpointAddr to{.id = b->id(), .direct = b->direct_addrs()};
  auto cf = asio::co_spawn(ex, a->connect(to, "quorvane-peer/1"), asio::use_future);
  while (cf.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  auto conn = cf.get();
  if (!conn) {
    state.SkipWithError(conn.error().c_str());
    return;
  }
  auto frame = std::make_shared<const std::vector<uint8_t>>(n, 0x5a);
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    size_t want = received + 1;
    auto f = asio::co_spawn(ex, (*conn)->send_uni(frame), asio::use_future);
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready || received < want) {
      io.run_one();
    }
    if (!f.get()) {
      state.SkipWithError("send failed");
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  report_latency(state, ms);
  auto done = asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        co_await a->close();
        co_await b->close();
      },
      asio::use_future);
  io.run();
  done.get();
}
BENCHMARK(BM_PeerLinkLoopback)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime()->MinTime(2.0);

void BM_RawTcpLoopback(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket tx(io);
  tx.connect(acc.local_endpoint());
  auto rx = acc.accept();
  std::atomic<size_t> got{0};
  std::thread reader([&] {
    std::vector<uint8_t> buf(1 << 20);
    boost::system::error_code ec;
    for (;;) {
      size_t k = rx.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got += k;
    }
  });
  std::vector<uint8_t> frame(n, 0x5a);
  std::vector<double> ms;
  size_t sent = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    asio::write(tx, asio::buffer(frame));
    sent += n;
    while (got.load() < sent) std::this_thread::yield();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  tx.close();
  reader.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  report_latency(state, ms);
}
BENCHMARK(BM_RawTcpLoopback)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime()->MinTime(2.0);

// Datagrams of the peer link's size, blasted without pacing; the rate is
// what the receiver got (loss is possible and not retried).
void BM_RawUdpLoopback(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  asio::io_context io;
  asio::ip::udp::socket rx(io, {asio::ip::make_address("127.0.0.1"), 0});
  rx.set_option(asio::socket_base::receive_buffer_size(8 << 20));
  asio::ip::udp::socket tx(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto to = rx.local_endpoint();
  std::atomic<size_t> got{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<uint8_t> buf(2048);
    boost::system::error_code ec;
    rx.non_blocking(true);
    while (!stop) {
      size_t k = rx.receive(asio::buffer(buf), 0, ec);
      if (!ec) got += k;
    }
  });
  std::vector<uint8_t> dgram(1452, 0x5a);
  auto t0 = Clock::now();
  for (auto _ : state) {
    for (size_t off = 0; off < n; off += dgram.size()) tx.send_to(asio::buffer(dgram), to);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  reader.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["recv_Gbit_s"] = static_cast<double>(got.load()) * 8 / secs / 1e9;
  state.counters["recv_share"] =
      static_cast<double>(got.load()) / static_cast<double>(state.iterations() * n);
}
BENCHMARK(BM_RawUdpLoopback)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace quorvane::node::peer

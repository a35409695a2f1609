// Link throughput and latency on loopback, against a raw TCP transfer of the
// same bytes, and the heap cost of an idle link.
//
// Goal: 1 MiB and 16 MiB frames over a plain link, in both directions, at
// least 50% of the raw TCP rate. The writer and the raw reader must allocate
// nothing per frame once warm (BM_WsWriterAllocations: a replaced operator
// new counts every allocation outside the producer's encode; any count fails
// the run).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <new>

#include "transport/inbound.h"
#include "transport/outbound.h"
#include "transport/spki_pin.h"
#include "transport/test_support.h"
#include "transport/write_loop.h"
#include "transport/ws_stream.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// The replacements pair malloc with free on purpose; GCC cannot see that
// every operator new here is the counting one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace quorvane::transport {
namespace {

using namespace testing;
constexpr size_t kFrame = 1 << 20;
// The largest Blob payload whose message fits the link's 16 MiB limit.
constexpr size_t kFrame16 = (16u << 20) - 64;

void BM_RawTcp(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  asio::io_context ioc;
  Listener l(ioc);
  tcp::socket client(ioc);
  client.connect(l.acceptor.local_endpoint());
  tcp::socket server = l.acceptor.accept();
  std::vector<uint8_t> out(n, 0x5a), in(n);
  for (auto _ : st) {
    int done = 0;
    asio::async_write(client, asio::buffer(out), [&](auto, size_t) { ++done; });
    asio::async_read(server, asio::buffer(in), [&](auto, size_t) { ++done; });
    while (done < 2) ioc.run_one();
    ioc.restart();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}
BENCHMARK(BM_RawTcp)->Arg(kFrame)->Arg(kFrame16)->UseRealTime();

// Sends one Blob of `n` bytes per iteration from `from` and waits until the
// reader at `to` has decoded it.
void pump(benchmark::State& st, asio::io_context& ioc, std::shared_ptr<WsLink> from,
          std::shared_ptr<WsLink> to, size_t n) {
  auto [tx, outbound] = LinkTx<TestMsg>::bounded(from->executor());
  asio::co_spawn(from->executor(), write_loop(from, std::move(outbound), std::nullopt),
                 asio::detached);
  uint64_t received = 0;
  asio::co_spawn(
      to->executor(),
      [&, to]() -> asio::awaitable<void> {
        Frames<TestMsg> frames(to);
        while (co_await frames.next()) ++received;
      },
      asio::detached);
  const std::vector<uint8_t> payload(n, 0x5a);
  uint64_t sent = 0;
  for (auto _ : st) {
    // Building the message is the producer's work, not the link's.
    st.PauseTiming();
    TestMsg msg = Blob{sent, payload};
    st.ResumeTiming();
    if (!tx.try_send(std::move(msg))) st.SkipWithError("send refused");
    ++sent;
    while (received < sent) ioc.run_one();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
  { auto drop = std::move(tx); }
  ioc.run_for(std::chrono::milliseconds(50));
}

// Client to server: the client masks its frames.
void BM_WsPlain(benchmark::State& st) {
  asio::io_context ioc;
  auto p = link_pair(ioc);
  if (!p.server || !p.client) return st.SkipWithError("no link");
  pump(st, ioc, p.client, p.server, static_cast<size_t>(st.range(0)));
}
BENCHMARK(BM_WsPlain)->Arg(kFrame)->Arg(kFrame16)->UseRealTime();

// The coordinator's direction: server to client, no masking.
void BM_WsPlainFromServer(benchmark::State& st) {
  asio::io_context ioc;
  auto p = link_pair(ioc);
  if (!p.server || !p.client) return st.SkipWithError("no link");
  pump(st, ioc, p.server, p.client, static_cast<size_t>(st.range(0)));
}
BENCHMARK(BM_WsPlainFromServer)->Arg(kFrame)->Arg(kFrame16)->UseRealTime();

// Heap allocations of the writer (queue, write_loop, WebSocket write) and of
// the raw reader (read_next) per 1 MiB frame in steady state; the producer's
// encode, which builds the frame's one buffer, is counted apart.
void BM_WsWriterAllocations(benchmark::State& st) {
  asio::io_context ioc;
  auto p = link_pair(ioc);
  if (!p.server || !p.client) return st.SkipWithError("no link");
  const bool from_server = st.range(0) != 0;
  auto from = from_server ? p.server : p.client;
  auto to = from_server ? p.client : p.server;
  auto [tx, outbound] = LinkTx<TestMsg>::bounded(from->executor());
  asio::co_spawn(from->executor(), write_loop(from, std::move(outbound), std::nullopt),
                 asio::detached);
  uint64_t received = 0;
  asio::co_spawn(
      to->executor(),
      [&, to]() -> asio::awaitable<void> {
        while (co_await to->read_next()) ++received;
      },
      asio::detached);
  const std::vector<uint8_t> payload(kFrame, 0x5a);
  uint64_t sent = 0, producer = 0;
  auto one = [&] {
    TestMsg msg = Blob{sent, payload};
    const uint64_t before = g_allocations.load();
    if (!tx.try_send(std::move(msg))) st.SkipWithError("send refused");
    producer += g_allocations.load() - before;
    ++sent;
    while (received < sent) ioc.run_one();
  };
  for (int i = 0; i < 8; ++i) one();  // warm: buffers, recycled coroutine frames
  producer = 0;
  const uint64_t start = g_allocations.load();
  uint64_t building = 0;
  for (auto _ : st) {
    const uint64_t b0 = g_allocations.load();
    TestMsg msg = Blob{sent, payload};
    building += g_allocations.load() - b0;
    const uint64_t before = g_allocations.load();
    if (!tx.try_send(std::move(msg))) st.SkipWithError("send refused");
    producer += g_allocations.load() - before;
    ++sent;
    while (received < sent) ioc.run_one();
  }
  const uint64_t link = g_allocations.load() - start - producer - building;
  const double frames = static_cast<double>(std::max<int64_t>(1, st.iterations()));
  st.counters["link_allocs_per_frame"] = static_cast<double>(link) / frames;
  st.counters["producer_allocs_per_frame"] = static_cast<double>(producer) / frames;
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kFrame));
  { auto drop = std::move(tx); }
  ioc.run_for(std::chrono::milliseconds(50));
  if (link != 0) st.SkipWithError("the link allocated per frame");
}
BENCHMARK(BM_WsWriterAllocations)->Arg(0)->Arg(1)->UseRealTime();

// A throw-away key and self-signed certificate, made in memory.
struct MemCert {
  MemCert() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_sign(x, key, EVP_sha256());
    unsigned char* der_p = nullptr;
    const int n = i2d_X509(x, &der_p);
    fp = *spki_of_cert_der(std::span<const uint8_t>(der_p, static_cast<size_t>(n)));
    OPENSSL_free(der_p);
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(b, &data);
    pem.assign(data, static_cast<size_t>(len));
    BIO_free(b);
    X509_free(x);
    EVP_PKEY_free(key);
  }
  std::string pem;
  SpkiFingerprint fp;
};

LinkPair tls_pair(asio::io_context& ioc, const MemCert& cert) {
  Listener l(ioc);
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(cert.pem));
  ctx->use_private_key(asio::buffer(cert.pem), asio::ssl::context::pem);
  LinkPair p;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto sock = co_await l.acceptor.async_accept(asio::use_awaitable);
        internal::TlsWs ws(std::move(sock), *ctx);
        co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                 asio::use_awaitable);
        co_await ws.async_accept(asio::use_awaitable);
        p.server = internal::adopt(std::move(ws), ctx);
      },
      asio::detached);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        std::vector<SpkiFingerprint> pins = {cert.fp};
        auto r = co_await connect_pinned("wss://127.0.0.1:" + std::to_string(l.port()) + "/",
                                         std::move(pins));
        if (r) p.client = *r;
      },
      asio::detached);
  drive(ioc, [&] { return p.server && p.client; });
  return p;
}

void BM_WsTls1MiB(benchmark::State& st) {
  asio::io_context ioc;
  MemCert cert;
  auto p = tls_pair(ioc, cert);
  if (!p.server || !p.client) return st.SkipWithError("no link");
  pump(st, ioc, p.client, p.server, kFrame);
}
BENCHMARK(BM_WsTls1MiB)->UseRealTime();

// Round trip of a small frame: client -> server -> echoed back.
void BM_WsEchoSmallFrame(benchmark::State& st) {
  asio::io_context ioc;
  auto p = link_pair(ioc);
  if (!p.server || !p.client) return st.SkipWithError("no link");
  auto [ctx, cout] = LinkTx<TestMsg>::bounded(p.client->executor());
  auto [stx, sout] = LinkTx<TestMsg>::bounded(p.server->executor());
  asio::co_spawn(p.client->executor(), write_loop(p.client, std::move(cout), std::nullopt),
                 asio::detached);
  asio::co_spawn(p.server->executor(), write_loop(p.server, std::move(sout), std::nullopt),
                 asio::detached);
  asio::co_spawn(
      ioc,
      [&, server = p.server]() -> asio::awaitable<void> {
        Frames<TestMsg> frames(server);
        while (auto m = co_await frames.next()) (void)stx.try_send(std::move(*m));
      },
      asio::detached);
  Frames<TestMsg> back(p.client);
  uint64_t seq = 0;
  for (auto _ : st) {
    (void)ctx.try_send(Hello{seq++});
    bool got = false;
    asio::co_spawn(ioc, back.next(),
                   [&](std::exception_ptr, std::optional<TestMsg>) { got = true; });
    while (!got) ioc.run_one();
  }
}
BENCHMARK(BM_WsEchoSmallFrame)->UseRealTime();

// Heap bytes held per idle link (both ends: accepted and dialled).
void BM_IdleLinkMemory(benchmark::State& st) {
  constexpr int kLinks = 100;
  for (auto _ : st) {
    asio::io_context ioc;
    std::vector<LinkPair> links;
    links.reserve(kLinks);
    (void)link_pair(ioc);  // warm up lazily created services
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < kLinks; ++i) links.push_back(link_pair(ioc));
    const size_t after = mallinfo2().uordblks;
    st.counters["heap_bytes_per_link_pair"] =
        static_cast<double>(after - before) / static_cast<double>(kLinks);
  }
}
BENCHMARK(BM_IdleLinkMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane::transport

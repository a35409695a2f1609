// Link throughput and latency on loopback, against a raw TCP transfer of the
// same bytes, and the heap cost of an idle link.
//
// Goal: 1 MiB frames over a plain link at least 50% of the raw TCP rate.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>

#include "transport/inbound.h"
#include "transport/outbound.h"
#include "transport/spki_pin.h"
#include "transport/test_support.h"
#include "transport/write_loop.h"
#include "transport/ws_stream.h"

namespace quorvane::transport {
namespace {

using namespace testing;
constexpr size_t kFrame = 1 << 20;

void BM_RawTcp1MiB(benchmark::State& st) {
  asio::io_context ioc;
  Listener l(ioc);
  tcp::socket client(ioc);
  client.connect(l.acceptor.local_endpoint());
  tcp::socket server = l.acceptor.accept();
  std::vector<uint8_t> out(kFrame, 0x5a), in(kFrame);
  for (auto _ : st) {
    int done = 0;
    asio::async_write(client, asio::buffer(out), [&](auto, size_t) { ++done; });
    asio::async_read(server, asio::buffer(in), [&](auto, size_t) { ++done; });
    while (done < 2) ioc.run_one();
    ioc.restart();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kFrame));
}
BENCHMARK(BM_RawTcp1MiB)->UseRealTime();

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

void BM_WsPlain1MiB(benchmark::State& st) {
  asio::io_context ioc;
  auto p = link_pair(ioc);
  if (!p.server || !p.client) return st.SkipWithError("no link");
  pump(st, ioc, p.client, p.server, kFrame);
}
BENCHMARK(BM_WsPlain1MiB)->UseRealTime();

// The coordinator's direction: server to client, no masking.
void BM_WsPlain1MiBFromServer(benchmark::State& st) {
  asio::io_context ioc;
  auto p = link_pair(ioc);
  if (!p.server || !p.client) return st.SkipWithError("no link");
  pump(st, ioc, p.server, p.client, kFrame);
}
BENCHMARK(BM_WsPlain1MiBFromServer)->UseRealTime();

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

// Tensor frames sealed and opened into reused buffers, against the yardstick
// `openssl speed -evp chacha20-poly1305` measures (one EVP update per
// operation on a context set up once), in the same run; and sealed shards in
// place against OpenSSL's ChaCha20-Poly1305 (BM_OpensslChacha20Poly1305 in
// sealed_shard_bench.cc). Throughput is per operation: a seal+open iteration
// counts its bytes twice. The sealing loops must allocate nothing: a replaced
// operator new and OpenSSL's allocation hooks count every allocation made
// inside the timed loop, and any count fails the run.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "crypto/aead.h"
#include "crypto/keypair.h"
#include "crypto/tensor_session.h"

namespace {
std::atomic<uint64_t> g_allocations{0};

void* counted_malloc(size_t n, const char*, int) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* counted_realloc(void* p, size_t n, const char*, int) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void plain_free(void* p, const char*, int) { std::free(p); }

// OpenSSL takes its hooks only before its first allocation.
[[maybe_unused]] const bool g_openssl_hooked =
    CRYPTO_set_mem_functions(counted_malloc, counted_realloc, plain_free) == 1;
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

namespace quorvane::crypto {
namespace {

void report_allocations(benchmark::State& state, uint64_t before) {
  const uint64_t n = g_allocations.load() - before;
  state.counters["allocs_per_frame"] =
      static_cast<double>(n) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["openssl_hooked"] = g_openssl_hooked ? 1 : 0;
  if (n != 0) state.SkipWithError("the frame loop allocated");
}

void pair_of(TensorSession& a, TensorSession& b) {
  const Keypair ka = Keypair::generate(), kb = Keypair::generate();
  HandshakeEphemeral ea = HandshakeEphemeral::generate(), eb = HandshakeEphemeral::generate();
  const auto ea_pub = ea.public_key, eb_pub = eb.public_key;
  const std::vector<uint8_t> ctx(24, 1);
  b = std::move(eb).complete(kb, ka.public_key, ea_pub, ctx);
  a = std::move(ea).complete(ka, kb.public_key, eb_pub, ctx);
}

// The yardstick: what `openssl speed -evp chacha20-poly1305 -bytes N` times.
void BM_OpensslSpeedChacha20Poly1305(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> buf(n, 0x33);
  const std::vector<uint8_t> key(32, 7);
  uint8_t iv[12] = {};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), iv);
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptUpdate(ctx.get(), buf.data(), &len, buf.data(), static_cast<int>(n));
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_OpensslSpeedChacha20Poly1305)->Arg(4096)->Arg(1 << 20);

// The floor of one whole message through EVP: a fresh nonce, the associated
// data, the bytes, the final block and the tag. Per message OpenSSL derives
// the Poly1305 key and sets up its vector state again (about half a
// microsecond here), which the update-only yardstick above never pays.
void BM_EvpChacha20Poly1305PerMessage(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> in(n, 0x33), out(n), key(32, 7), aad(32, 0x44);
  uint8_t nonce[12] = {}, tag[16];
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce);
    EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx.get(), tag, &len);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_EvpChacha20Poly1305PerMessage)->Arg(4096)->Arg(1 << 20);

// One frame sealed by one side and opened by the other, both into buffers
// kept across frames.
void BM_TensorFrameSealOpenInto(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  TensorSession tx, rx;
  pair_of(tx, rx);
  const std::vector<uint8_t> payload(len, 0x33), aad(32, 0x44);
  TensorFrame frame;
  std::vector<uint8_t> plain;
  // Warm-up frame: sizes the buffers and sets up the thread's contexts.
  (void)tx.seal_into(aad, payload, frame);
  (void)rx.open_into(frame.seq, aad, frame.ciphertext, plain);
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto s = tx.seal_into(aad, payload, frame);
    auto o = rx.open_into(frame.seq, aad, frame.ciphertext, plain);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(o);
  }
  report_allocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len * 2));
}
BENCHMARK(BM_TensorFrameSealOpenInto)->Arg(4096)->Arg(1 << 20);

// Sealing alone, into a span the caller owns.
void BM_TensorFrameSealInto(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  TensorSession tx, rx;
  pair_of(tx, rx);
  const std::vector<uint8_t> payload(len, 0x33), aad(32, 0x44);
  std::vector<uint8_t> out(len + kAeadTagLen);
  (void)tx.seal_into(aad, payload, std::span<uint8_t>(out));
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto s = tx.seal_into(aad, payload, std::span<uint8_t>(out));
    benchmark::DoNotOptimize(s);
  }
  report_allocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
BENCHMARK(BM_TensorFrameSealInto)->Arg(4096)->Arg(1 << 20);

}  // namespace
}  // namespace quorvane::crypto

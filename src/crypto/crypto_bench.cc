// Throughput of the hot primitives. Compare with `openssl speed ed25519` and
// `openssl speed -evp chacha20-poly1305 -bytes 4096` on the same machine.
#include <benchmark/benchmark.h>

#include <vector>

#include "crypto/box.h"
#include "crypto/ed25519.h"
#include "crypto/hash.h"
#include "crypto/keypair.h"
#include "crypto/serve_session.h"
#include "crypto/tensor_session.h"

namespace quorvane::crypto {
namespace {

void BM_Ed25519Verify(benchmark::State& state) {
  Ed25519Seed seed{};
  seed[0] = 1;
  const auto pub = ed25519_public(seed);
  const std::vector<uint8_t> msg(94, 0x5a);
  const auto sig = sign_ed25519(seed, msg);
  for (auto _ : state) benchmark::DoNotOptimize(verify_ed25519(pub, msg, sig));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Verify);

void BM_Ed25519Sign(benchmark::State& state) {
  Ed25519Seed seed{};
  const std::vector<uint8_t> msg(94, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(sign_ed25519(seed, msg));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Sign);

TensorSession session_pair(TensorSession& other) {
  const Keypair a = Keypair::generate(), b = Keypair::generate();
  HandshakeEphemeral ea = HandshakeEphemeral::generate(), eb = HandshakeEphemeral::generate();
  const auto ea_pub = ea.public_key, eb_pub = eb.public_key;
  const std::vector<uint8_t> ctx(24, 1);
  other = std::move(eb).complete(b, a.public_key, ea_pub, ctx);
  return std::move(ea).complete(a, b.public_key, eb_pub, ctx);
}

// One 4 KiB tensor frame sealed by one side and opened by the other.
void BM_TensorFrameSealOpen(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  TensorSession rx;
  TensorSession tx = session_pair(rx);
  const std::vector<uint8_t> payload(len, 0x33), aad(32, 0x44);
  for (auto _ : state) {
    auto f = tx.seal(aad, payload);
    auto p = rx.open(f->seq, aad, f->ciphertext);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}
BENCHMARK(BM_TensorFrameSealOpen)->Arg(4096)->Arg(1 << 20);

void BM_ServeFrameSealOpen(benchmark::State& state) {
  const Keypair s = Keypair::generate(), r = Keypair::generate();
  const auto ss = *StaticShared::create(s, r.public_key);
  const auto rs = *StaticShared::create(r, s.public_key);
  const FrameEdge edge{};
  auto sealer = *FrameSealer::create(s, ss, edge);
  auto opener = *FrameOpener::create(r, rs, edge, sealer.eph_public());
  const std::vector<uint8_t> payload(4096, 0x33), aad(32, 0x44);
  for (auto _ : state) {
    auto f = sealer.seal(4, aad, payload);
    auto p = opener.open(4, f->counter, aad, f->ciphertext);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_ServeFrameSealOpen);

void BM_BoxSealOpen4K(benchmark::State& state) {
  const Keypair a = Keypair::generate(), b = Keypair::generate();
  const std::vector<uint8_t> payload(4096, 0x33);
  for (auto _ : state) {
    auto x = seal(a, b.public_key, payload);
    auto p = open(b, a.public_key, x->nonce, x->box);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_BoxSealOpen4K);

void BM_Sha256(benchmark::State& state) {
  const std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x61);
  for (auto _ : state) benchmark::DoNotOptimize(sha256(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(1 << 20);

}  // namespace
}  // namespace quorvane::crypto

// Opening a chunked adapter export against libsodium's crypto_box_open_easy
// over the same sealed chunks: the collector's header checks and the copy
// out of its scratch buffer should cost little beyond the raw box opens.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <vector>

#include "crypto/adapter_export.h"

namespace quorvane::crypto {
namespace {

struct Export {
  Keypair stage = Keypair::generate();
  Keypair client = Keypair::generate();
  std::vector<protocol::AdapterChunk> headers;
  std::vector<protocol::SealedTensor> sealed;

  explicit Export(size_t bytes) {
    std::vector<uint8_t> adapter(bytes, 0x3c);
    (void)export_adapter(stage, client.public_key, adapter,
                         [&](const protocol::AdapterChunk& h, protocol::SealedTensor s) {
                           headers.push_back(h);
                           sealed.push_back(std::move(s));
                         });
  }
};

void BM_AdapterChunksOpen(benchmark::State& state) {
  Export ex(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    AdapterChunks chunks;
    for (size_t i = 0; i < ex.sealed.size(); ++i) chunks.take(ex.headers[i], ex.sealed[i]);
    auto out = std::move(chunks).open(ex.client, ex.stage.public_key);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// The collector's take copies each sealed chunk in; the raw baseline below
// does not, so this also measures that copy.
BENCHMARK(BM_AdapterChunksOpen)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_RawBoxOpenEasy(benchmark::State& state) {
  Export ex(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> plain((8 << 20) + 40);
  for (auto _ : state) {
    for (const auto& s : ex.sealed) {
      const int rc = crypto_box_open_easy(plain.data(), s.ciphertext.data(), s.ciphertext.size(),
                                          s.nonce.data(), ex.stage.public_key.data(),
                                          ex.client.secret.data());
      benchmark::DoNotOptimize(rc);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawBoxOpenEasy)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane::crypto

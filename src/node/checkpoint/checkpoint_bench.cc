// Save and restore throughput of a sealed checkpoint through the local
// object store, beside a plain file write and read of the same bytes and
// the in-memory floor of a restore (SHA-256 plus XChaCha20-Poly1305 open).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "crypto/hash.h"
#include "crypto/sealed_shard.h"
#include "node/checkpoint/checkpoint_ctx.h"
#include "node/checkpoint/test_util.h"

namespace quorvane::node::checkpoint {
namespace {

namespace fs = std::filesystem;

struct Env {
  testing::AsyncHarness h;
  fs::path root = store::testing::temp_dir("ckbench");
  CheckpointCtx ctx = testing::local_ctx(h, root, root / "cache");
  ~Env() { fs::remove_all(root); }
};

std::vector<uint8_t> payload(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  return v;
}

void BM_PlainFileWrite(benchmark::State& state) {
  Env env;
  auto data = payload(static_cast<size_t>(state.range(0)));
  auto p = env.root / "plain.bin";
  for (auto _ : state) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    size_t off = 0;
    while (off < data.size())
      off += static_cast<size_t>(::write(fd, data.data() + off, data.size() - off));
    ::fsync(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_SealedSave(benchmark::State& state) {
  Env env;
  auto data = payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto sealed = *Sealed::seal_in_place(env.ctx.dek.bytes(), "j/w.bin", data);
    auto d = env.h.run(env.ctx.put_sealed(std::move(sealed), "j/w.bin", nullptr, {}, 0, 0, {}));
    if (!d) state.SkipWithError(d.error().message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_PlainFileRead(benchmark::State& state) {
  Env env;
  auto data = payload(static_cast<size_t>(state.range(0)));
  testing::write_file(env.root / "plain.bin", data);
  std::vector<uint8_t> buf(1 << 20);
  for (auto _ : state) {
    int fd = ::open((env.root / "plain.bin").c_str(), O_RDONLY);
    std::vector<uint8_t> out;
    out.reserve(data.size());
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0)
      out.insert(out.end(), buf.begin(), buf.begin() + n);
    ::close(fd);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_SealedRestore(benchmark::State& state) {
  Env env;
  auto sealed = *Sealed::seal_in_place(env.ctx.dek.bytes(), "j/w.bin",
                                       payload(static_cast<size_t>(state.range(0))));
  auto d = *env.h.run(env.ctx.put_sealed(std::move(sealed), "j/w.bin", nullptr, {}, 0, 0, {}));
  protocol::ShardObject obj{"j/w.bin", ObjectFormat::kSealed, d};
  for (auto _ : state) {
    auto r = env.h.run(read_sealed(d, "weight shard", nullptr, env.ctx, obj, false));
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->plain.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The crypto floor of a restore on the same bytes: SHA-256 then XChaCha20-Poly1305 open.
void BM_Sha256PlusXChaChaOpen(benchmark::State& state) {
  auto dek = testing::test_dek();
  auto uri = crypto::bytes_of("j/w.bin");
  auto sealed = *crypto::seal_shard(dek.bytes(), uri, payload(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    auto h = crypto::sha256(sealed);
    benchmark::DoNotOptimize(h);
    auto p = crypto::open_shard(dek.bytes(), uri, sealed);
    benchmark::DoNotOptimize(p->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_PlainFileWrite)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SealedSave)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainFileRead)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SealedRestore)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256PlusXChaChaOpen)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvane::node::checkpoint

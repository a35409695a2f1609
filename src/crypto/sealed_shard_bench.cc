// Throughput of sealing, opening and scanning sealed shards, the bytes a 1 MiB
// ranged read costs, and the outside yardsticks they are judged against:
// OpenSSL's ChaCha20-Poly1305 (what `openssl speed -evp chacha20-poly1305`
// measures) and `sha256sum` followed by `b3sum --num-threads 1` over the same
// file the scan reads.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "crypto/sealed_range.h"
#include "crypto/sealed_shard.h"
#include "crypto/sealed_shard_testing.h"

namespace quorvane::crypto {
namespace {

using shard_testing::bytes_of;
using shard_testing::pattern;
using shard_testing::test_key;

constexpr std::string_view kUri = "store://bench/job-1/shard-0";
constexpr uint64_t kMiB = kShardSegmentLen;

void BM_SealShard(benchmark::State& state) {
  const auto key = test_key();
  const auto plain = pattern(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto sealed = seal_shard(key, bytes_of(kUri), plain);
    benchmark::DoNotOptimize(sealed->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealShard)->Arg(16 << 10)->Arg(1 << 20)->Arg(64 << 20);

void BM_SealShardInPlace(benchmark::State& state) {
  const auto key = test_key();
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> buf = pattern(kShardHeaderLen + n);
  for (auto _ : state) {
    buf.resize(kShardHeaderLen + n);  // drops the previous tag; no reallocation
    auto r = seal_shard_in_place(key, bytes_of(kUri), buf);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealShardInPlace)->Arg(16 << 10)->Arg(1 << 20)->Arg(64 << 20);

void BM_OpenShard(benchmark::State& state) {
  const auto key = test_key();
  const auto sealed =
      seal_shard(key, bytes_of(kUri), pattern(static_cast<size_t>(state.range(0)))).value();
  for (auto _ : state) {
    auto plain = open_shard(key, bytes_of(kUri), sealed);
    benchmark::DoNotOptimize(plain->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenShard)->Arg(16 << 10)->Arg(1 << 20)->Arg(64 << 20);

void BM_OpenShardInPlace(benchmark::State& state) {
  const auto key = test_key();
  const size_t n = static_cast<size_t>(state.range(0));
  const ShardNonce nonce{1, 2, 3};
  std::vector<uint8_t> buf(kShardOverhead + n);
  auto body = std::span(buf).subspan(kShardHeaderLen, n);
  for (auto _ : state) {
    state.PauseTiming();
    // Back to the same sealed bytes: sealing the plaintext again under the
    // same nonce.
    auto tag =
        seal_parts(key, bytes_of(kUri), nonce, std::span(buf).first<kShardHeaderLen>(), body);
    std::copy(tag->begin(), tag->end(), buf.end() - kShardTagLen);
    state.ResumeTiming();
    auto plain = open_shard_in_place(key, bytes_of(kUri), buf);
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenShardInPlace)->Arg(1 << 20)->Arg(64 << 20);

// The yardstick: OpenSSL's ChaCha20-Poly1305 encryption of the same sizes.
void BM_OpensslChacha20Poly1305(benchmark::State& state) {
  const auto key = test_key();
  const size_t n = static_cast<size_t>(state.range(0));
  auto in = pattern(n);
  std::vector<uint8_t> out(n);
  uint8_t iv[12] = {};
  uint8_t tag[16];
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), iv);
    EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpensslChacha20Poly1305)->Arg(16 << 10)->Arg(1 << 20)->Arg(64 << 20);

// One sealed object of 256 MiB on disk (page cache warm after the first pass),
// shared by the scan and ranged-read benchmarks.
struct SealedFile {
  std::vector<uint8_t> object;
  std::unique_ptr<shard_testing::TempFile> file;
  Sha256Digest sha{};
  std::unique_ptr<ShardRanges> ranges;

  SealedFile() {
    object = seal_shard(test_key(), bytes_of(kUri), pattern(256 * kMiB - kShardOverhead)).value();
    file = std::make_unique<shard_testing::TempFile>(object, "bench_shard");
    // The digest the store would have recorded for the object.
    EVP_Digest(object.data(), object.size(), sha.data(), nullptr, EVP_sha256(), nullptr);
    auto scan = ShardScan::start(test_key(), bytes_of(kUri), object.size()).value();
    scan.update(object);
    ranges = std::make_unique<ShardRanges>(std::move(scan).finish(sha).value(), test_key());
  }
  static SealedFile& get() {
    static SealedFile f;
    return f;
  }
};

void BM_ScanFile(benchmark::State& state) {
  auto& f = SealedFile::get();
  std::vector<uint8_t> buf(kMiB);
  for (auto _ : state) {
    auto scan = ShardScan::start(test_key(), bytes_of(kUri), f.object.size()).value();
    for (uint64_t off = 0; off < f.object.size(); off += kMiB) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kMiB, f.object.size() - off));
      if (::pread(f.file->fd(), buf.data(), n, static_cast<off_t>(off)) !=
          static_cast<ssize_t>(n)) {
        state.SkipWithError("short read");
        return;
      }
      scan.update(std::span(buf).first(n));
    }
    auto seal = std::move(scan).finish(f.sha);
    if (!seal) state.SkipWithError("scan failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.object.size()));
}
BENCHMARK(BM_ScanFile)->Unit(benchmark::kMillisecond);

// The yardstick for the scan: the two tools one after the other over the same
// file, single-threaded.
void BM_Sha256sumThenB3sum(benchmark::State& state) {
  auto& f = SealedFile::get();
  const std::string p = f.file->path().string();
  const std::string cmd =
      "sha256sum '" + p + "' >/dev/null && b3sum --num-threads 1 '" + p + "' >/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("tools failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.object.size()));
}
BENCHMARK(BM_Sha256sumThenB3sum)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 1 MiB plaintext range: aligned with a segment (arg 0, one segment read)
// or straddling two (arg 1). bytes_read_per_range must stay at or below 2 MiB.
void BM_RangedRead1MiB(benchmark::State& state) {
  auto& f = SealedFile::get();
  shard_testing::FileReader reader;
  reader.fd = f.file->fd();
  const auto read = reader.reader();
  const uint64_t base = state.range(0) == 0 ? 7 * kMiB - kShardHeaderLen : 7 * kMiB + 12345;
  uint64_t i = 0;
  for (auto _ : state) {
    const uint64_t at = base + (i++ % 64) * 3 * kMiB;
    auto bytes = f.ranges->read(at, kMiB, read);
    if (!bytes) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kMiB));
  state.counters["bytes_read_per_range"] =
      static_cast<double>(reader.bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RangedRead1MiB)->Arg(0)->Arg(1);

}  // namespace
}  // namespace quorvane::crypto

// Encoding and decoding costs of the wire layer: a 16 MiB byte field against
// memcpy of the same bytes, and a small fixed record end to end.
#include <cstring>

#include <benchmark/benchmark.h>

#include "wire/wire.h"

namespace {
using namespace quorvane::wire;

struct Blob {
  uint32_t id = 0;
  std::vector<uint8_t> data;
  static constexpr std::string_view kName = "Blob";
  static constexpr auto kFields = fields(field("id", &Blob::id), field("data", &Blob::data));
};

struct Small {
  uint32_t rank = 8;
  float alpha = 16;
  bool a = true, b = false, c = true;
  uint64_t step = 123456;
  std::optional<uint32_t> limit = 7;
  static constexpr std::string_view kName = "Small";
  static constexpr auto kFields =
      fields(field("rank", &Small::rank), field("alpha", &Small::alpha), field("a", &Small::a),
             field("b", &Small::b), field("c", &Small::c), field("step", &Small::step),
             field("limit", &Small::limit));
};

constexpr size_t kBig = 16u << 20;

void BM_Memcpy16MiB(benchmark::State& state) {
  std::vector<uint8_t> src(kBig, 7), dst(kBig + 8);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kBig);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}
BENCHMARK(BM_Memcpy16MiB);

void BM_Encode16MiBInto(benchmark::State& state) {
  Blob b{1, std::vector<uint8_t>(kBig, 7)};
  std::vector<uint8_t> out(encoded_len(b));
  for (auto _ : state) {
    benchmark::DoNotOptimize(encode_to(b, out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}
BENCHMARK(BM_Encode16MiBInto);

void BM_Decode16MiB(benchmark::State& state) {
  Blob b{1, std::vector<uint8_t>(kBig, 7)};
  auto bytes = *encode(b);
  for (auto _ : state) {
    auto back = decode<Blob>(bytes);
    benchmark::DoNotOptimize(back->data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}
BENCHMARK(BM_Decode16MiB);

void BM_SmallEncodeDecode(benchmark::State& state) {
  Small s;
  uint8_t buf[64];
  for (auto _ : state) {
    size_t n = *encode_to(s, std::span<uint8_t>(buf, sizeof buf));
    auto back = decode<Small>(std::span<const uint8_t>(buf, n));
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_SmallEncodeDecode);

void BM_SmallEncodedLen(benchmark::State& state) {
  Small s;
  for (auto _ : state) benchmark::DoNotOptimize(encoded_len(s));
}
BENCHMARK(BM_SmallEncodedLen);

}  // namespace



// Arbitrary bytes as an encoded tensor: the first bytes choose the codec,
// rank, seed and shape, the rest is the payload. Decoding refuses cleanly
// (never a crash, a huge allocation or a wrong-sized result), and whatever
// decodes re-encodes without error for the lossless codec.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "node/compress/codec.h"

namespace {

using namespace quorvane::compress;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  CompressionConfig cfg;
  cfg.codec = static_cast<CompressionCodec>(data[0] % 3);
  cfg.rank = data[1] % 9;
  cfg.seed = data[2];
  const uint32_t batch = data[3] % 17;
  const uint32_t hidden = (uint32_t{data[4]} << 8 | data[5]) % 70000;
  std::vector<uint32_t> shape = {batch, hidden};
  if (data[6] & 1) shape.insert(shape.begin(), 1 + data[7] % 3);
  const std::span<const uint8_t> payload(data + 8, size - 8);
  auto values = decode(cfg, shape, payload);
  if (!values) return 0;
  uint64_t rows = batch;
  if (shape.size() == 3) rows *= shape[0];
  check(values->size() == rows * hidden);
  if (cfg.codec == CompressionCodec::kNone) {
    auto again = encode(cfg, shape, *values);
    check(again.has_value() && again->size() == payload.size());
    check(payload.empty() || std::memcmp(again->data(), payload.data(), payload.size()) == 0);
  }
  return 0;
}

// The byte forms of a stage's parameters as one contiguous buffer.
//
// Version 1, the layer-state shard: a fixed number of layers, each a flat run
// of f32 parameters with optional momentum. Version 2, the portable shard:
// blocks of named tensors (`BlockParams`), dense or quantised. All integers
// are u32 little-endian (the kind and scheme fields of version 2 are one
// byte); f32 values travel as their bit patterns. No magic, padding or
// checksum: the subsystems that store shards seal and digest them.
//
//   std::vector<uint8_t> bytes = shard::encode_v2(blocks).value();
//   auto back = shard::decode_v2(bytes);         // std::expected<std::vector<BlockParams>,
//   BackendError> auto index = shard::index_v2(bytes);       // names, shapes and data ranges, no
//   data copied
//
// Every count, length and shape product read from the buffer is checked
// against the bytes present before anything is allocated for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/error/backend_error.h"
#include "backend/formats/quant_scheme.h"
#include "backend/formats/shard_records.h"

namespace quorvane::backend::shard {

// ---- version 1, layer-state shard ----

// One layer to write: its parameters and, optionally, momentum of the same count.
struct LayerStateRef {
  std::span<const float> params;
  std::optional<std::span<const float>> mom;
};

// One decoded layer.
struct LayerStateOwned {
  std::vector<float> params;
  std::optional<std::vector<float>> mom;
};

// Version 1 bytes; allocated once at the exact size. Never fails.
std::vector<uint8_t> encode(std::span<const LayerStateRef> layers);

// Reads a version 1 shard that must hold `expected_layers` layers of
// `expected_params` parameters each.
std::expected<std::vector<LayerStateOwned>, BackendError> decode(std::span<const uint8_t> bytes,
                                                                 uint32_t expected_layers,
                                                                 uint32_t expected_params);

// ---- version 2, portable shard ----

// Where one tensor's data sits inside a version 2 buffer.
struct TensorAt {
  std::string name;
  std::vector<uint32_t> shape;
  // Dense, or quantised with its scheme and n.
  std::optional<QuantScheme> scheme;
  uint32_t n = 0;  // values (dense) or logical values (quantised)
  size_t start = 0;
  size_t end = 0;  // [start, end): dense values or encoded data
};

// Exact byte length of encode_v2's output (computed in 64 bits).
std::expected<uint64_t, BackendError> encoded_len_v2(std::span<const BlockParams> blocks);

// Version 2 bytes; refuses a raw payload, naming the tensor and its block.
std::expected<std::vector<uint8_t>, BackendError> encode_v2(std::span<const BlockParams> blocks);

// Indexes a version 2 buffer without copying data.
std::expected<std::vector<std::vector<TensorAt>>, BackendError> index_v2(
    std::span<const uint8_t> bytes);

// index_v2, then every tensor's data copied out into owned payloads.
std::expected<std::vector<BlockParams>, BackendError> decode_v2(std::span<const uint8_t> bytes);

// A dense tensor borrowed for the dense-only writer.
struct DenseRef {
  std::string_view name;
  std::span<const uint32_t> shape;
  std::span<const float> values;
};

// Size of the dense-only writer's output for these blocks.
uint64_t dense_v2_len(std::span<const std::vector<DenseRef>> blocks);

// Writes the version 2 layout of all-dense blocks into `out`, which must be
// exactly dense_v2_len(blocks) bytes; each tensor must hold the product of
// its shape in values.
std::expected<void, BackendError> write_dense_v2(std::span<const std::vector<DenseRef>> blocks,
                                                 std::span<uint8_t> out);

// ---- the cursor the decoders read with ----

class ShardReader {
 public:
  explicit ShardReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  std::expected<uint32_t, BackendError> read_u32();
  std::expected<uint8_t, BackendError> read_u8();
  // k values, checked as a whole before any is read.
  std::expected<std::vector<float>, BackendError> read_f32_slice(uint32_t k);
  // Advances by `len` bytes and returns the skipped range [start, end);
  // `what` names the run in the truncation message.
  std::expected<std::pair<size_t, size_t>, BackendError> skip(uint64_t len, std::string_view what);
  // The cursor must be at the end; `what` is "layer" or "block".
  std::expected<void, BackendError> expect_consumed(std::string_view what) const;

  size_t pos() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }
  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

}  // namespace quorvane::backend::shard
